"""The halvex command, run as users run it (a subprocess): every subcommand's
help and outputs read back independently, one-line errors with their exit
status, and record/simulate end to end inside the private network namespace;
and the progress line that record, capture and export share."""

import io
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import halvex
import halvex_api
from halvex.commands._common import Progress

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]


def halvex_cmd(*args, timeout=60, **kwargs):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Five frames, indices 0 1 2 4 5 (one gap), 0.1 s apart, 400 points each."""
    path = tmp_path_factory.mktemp("rec") / "run.hlvx"
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for i in (0, 1, 2, 4, 5):
            recorder.record_frame(halvex_api.create_test_frame(
                frame_index=i, timestamp_seconds=1_700_000_000, timestamp_nanoseconds=i * 100_000_000,
                elevations=8, azimuths=50, drop_center=i == 4))
    return path


@pytest.mark.parametrize("sub", ["", "info", "export", "view", "serve", "record", "simulate", "capture", "replay",
                                 "process"])
def test_help_exits_zero(sub):
    result = halvex_cmd(*([sub] if sub else []), "--help")
    assert result.returncode == 0 and "usage: halvex" in result.stdout


def test_info_json_figures(recording):
    result = halvex_cmd("info", "--json", recording)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)["files"][0]
    valid = sum(halvex.Frame(halvex_api.create_test_frame(elevations=8, azimuths=50, drop_center=d)).n_valid
                for d in (False, False, False, True, False))
    assert info["kind"] == "recording" and info["frames"] == 5 and info["points"] == 2000
    assert info["valid_points"] == valid and info["index_gaps"] == 1 and info["devices"] == ["SIM-001"]
    assert info["versions"] == [halvex.Frame(halvex_api.create_test_frame()).versions]
    assert info["versions"][0]["api"] == "0.7.1"
    assert info["duration_s"] == pytest.approx(0.5) and info["frame_rate_hz"] == pytest.approx(8.0)
    text = halvex_cmd("info", recording, recording)
    assert text.returncode == 0 and text.stdout.count("5 frames over 0.50 s") == 2 and "total: 10 frames" in text.stdout


def test_export_frames_range_and_valid_only(recording, tmp_path):
    out = tmp_path / "two.npz"
    result = halvex_cmd("export", recording, "-o", out, "--frames", "2:4", "--valid-only")
    assert result.returncode == 0, result.stderr
    with np.load(out) as npz:
        assert npz["frame_index"].tolist() == [2, 4]
        assert (npz["frame_000001"]["drop_reason"] == 1).all() and len(npz["frame_000001"]) < 400
    per_frame = tmp_path / "frames"
    per_frame.mkdir()
    assert halvex_cmd("export", recording, "-o", per_frame, "--per-frame", "--format", "pcd").returncode == 0
    assert sorted(p.name for p in per_frame.iterdir()) == [f"frame_{i:08d}.pcd" for i in (0, 1, 2, 4, 5)]


def test_view_png_and_gif(recording, tmp_path):
    from matplotlib import image as mpimg
    from PIL import Image

    png = tmp_path / "v.png"
    assert halvex_cmd("view", recording, "-o", png, "--view", "range", "--color", "snr").returncode == 0
    assert mpimg.imread(png).shape[:2] == (900, 1200)
    gif = tmp_path / "v.gif"
    assert halvex_cmd("view", recording, "-o", gif, "--gif", "--frames", "1:4").returncode == 0
    with Image.open(gif) as image:
        assert image.n_frames == 3


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
        (["info", "--bogus", "x"], 2, "unrecognized arguments: --bogus"),
        (["info", "{tmp}/absent.hlvx"], 1, "halvex info: error: no such file: {tmp}/absent.hlvx"),
        (["info", "{tmp}/noise.hlvx"], 1, "noise.hlvx"),
        (["export", "{rec}", "-o", "{tmp}/nodir/x.ply"], 1, "directory {tmp}/nodir does not exist"),
        (["export", "{rec}", "-o", "{tmp}/x.obj"], 1, "suffix '.obj'"),
        (["export", "{rec}", "-o", "{tmp}/x.ply", "--frames", "two"], 1, "--frames takes A:B"),
        (["view", "{rec}", "-o", "{tmp}/x.png", "--frames", "9:10"], 1, "no frame in"),
        (["simulate", "--loss", "2"], 1, "loss must be a probability in [0, 1], got 2"),
        (["record", "-o", "{tmp}/nodir/r.hlvx", "--duration", "0.1"], 1, "directory {tmp}/nodir does not exist"),
    ],
)
def test_errors_are_one_line_with_their_status(recording, tmp_path, args, status, message):
    (tmp_path / "noise.hlvx").write_bytes(os.urandom(500))
    fill = {"tmp": tmp_path, "rec": recording}
    result = halvex_cmd(*[a.format(**fill) for a in args])
    assert result.returncode == status
    assert message.format(**fill) in result.stderr
    assert "Traceback" not in result.stderr
    if status == 1:
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert not any(p.suffix in (".ply", ".png", ".part", ".obj") for p in tmp_path.iterdir())


@needs_netns
def test_record_keeps_what_the_simulator_sent(children, tmp_path):
    out = tmp_path / "live.hlvx"
    rec = children.start([*COMMAND, "record", "-o", str(out), "--group", "224.0.0.221", "--port", "47821",
                          "--interface", "127.0.0.1", "--ramps-per-frame", "2048", "--duration", "4"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert rec.stderr.readline().startswith("recording sensor frames from group 224.0.0.221")  # listening
    sim = halvex_cmd("simulate", "--group", "224.0.0.221", "--port", 47821, "--ramps-per-frame", 2048,
                     "--frames", 20, "--seed", 3, "--speed", 0.5)
    assert sim.returncode == 0 and "sent 20 frames" in sim.stdout, sim.stderr
    out_text, err = rec.communicate(timeout=30)
    assert rec.returncode == 0, err
    assert re.search(rf"recorded \d+ frames .* to {re.escape(str(out))} .*; lost \d+, duplicated 0", out_text)
    with halvex.open(out, filter_points=False) as source:
        frames = list(source)
    indices = [f.index for f in frames]
    # the queue keeps every frame the client completed, in order, each with the sensor's frame
    # counter; the receiver knows the ramps per frame, so the last frame comes complete too
    assert indices == list(range(1, 21))
    assert "frames lost 0 (queue overflow 0, gaps on the wire 0, replaced 0)" in out_text
    assert all(f.n_valid > 1000 for f in frames)


def ignoring_sigint():
    # As a shell starts a background job (`nohup scripts/test.sh &`): SIGINT ignored, and inherited.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # SIGHUP as a terminal hands it on, however the tests were started (nohup ignores it).
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


@needs_netns
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.parametrize("extra", [[], ["--points"]])
def test_simulate_ends_cleanly_when_stopped_even_started_with_sigint_ignored(children, extra, stop):
    sim = children.start([*COMMAND, "simulate", *extra, "--port", "47822"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, preexec_fn=ignoring_sigint)
    assert sim.stdout.readline().startswith("simulating")  # running, its stop handling in place
    time.sleep(0.5)
    sim.send_signal(stop)
    out, err = sim.communicate(timeout=20)
    assert sim.returncode == 0, err
    assert out.strip().splitlines()[-1].startswith("sent ") and "Traceback" not in err


class FakeStderr(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize(
    "tty, quiet, updates, expected",
    [
        # a terminal: every update rewrites the line, which is ended at the close
        (True, False, [(0.0, "a"), (0.1, "b")], "\ra   \rb   \n"),
        # a log file: a line of its own, at most one per interval
        (False, False, [(1.0, "a"), (5.0, "b"), (6.0, "c"), (10.5, "d")], "b\nd\n"),
        # -q: nothing, terminal or not
        (True, True, [(0.0, "a"), (9.0, "b")], ""),
        (False, True, [(9.0, "a")], ""),
        # nothing shown: no line to end
        (True, False, [], ""),
    ],
)
def test_progress_line(tty, quiet, updates, expected):
    now = [0.0]
    stream = FakeStderr(tty)
    with Progress(quiet, interval_s=5.0, stream=stream, clock=lambda: now[0]) as line:
        for at, text in updates:
            now[0] = at
            line.update(text)
    assert stream.getvalue() == expected
