"""The halvex command's raw-capture subcommands, run as users run them: capture
the simulator's stream (read back by tcpdump), process captures into frames one
at a time and in parallel, replay a capture into a second capture, record frames
and the raw stream together, and bad input as one-line errors that leave no file
behind. Anything that sends runs inside the private network namespace."""

import contextlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

import halvex
from halvex import _native

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]
RAMPS = 2048


def halvex_cmd(*args, timeout=120):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout)


RUNNING = []


def ignoring_sigint():
    # As a shell starts a background job (`nohup scripts/test.sh &`): SIGINT ignored, and inherited.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # SIGHUP as a terminal hands it on, however the tests were started (nohup ignores it).
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def ended(proc):
    """Whatever is left of the process group of `proc` is killed."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()


@pytest.fixture(autouse=True)
def nothing_left_running():
    yield
    while RUNNING:
        ended(RUNNING.pop())


def started(*args):
    """A long-running subcommand in a process group of its own, started with SIGINT ignored,
    returned once it says (on stderr) that it listens."""
    proc = subprocess.Popen([*COMMAND, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=ignoring_sigint)
    RUNNING.append(proc)
    first = proc.stderr.readline()
    assert first.startswith(("capturing", "recording")), first + proc.stderr.read()
    return proc


def ended_by_ctrl_c(proc, stop=signal.SIGINT):
    proc.send_signal(stop)
    try:
        out, err = proc.communicate(timeout=30)
    finally:
        RUNNING.remove(proc)
        ended(proc)
    assert proc.returncode == 0 and "Traceback" not in err, err
    return out


def simulate(group, port, seed, frames=6):
    sim = halvex_cmd("simulate", "--group", group, "--port", port, "--ramps-per-frame", RAMPS, "--frames", frames,
                     "--seed", seed, "--speed", 0.5)
    assert sim.returncode == 0, sim.stderr


def write_config(path, group, port):
    path.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"0.0.0.0:{port}", "group_addr": group,
                                   "interface_addr": "127.0.0.1"}, "peaks_per_frame": RAMPS},
        "dsp": {"peaks_per_frame": RAMPS},
    }))
    return path


def frames_of(path, config=None):
    with halvex.open(path, config=config, filter_points=False) as source:
        return list(source)


def assert_same_frames(got, expected):
    assert [(f.index, f.time_ns) for f in got] == [(f.index, f.time_ns) for f in expected]
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    """Two captures of the simulator's stream (different seeds) made by `halvex capture`,
    and the sensor configuration that reads them."""
    if not IN_NETNS:
        pytest.skip("needs the private network namespace")
    base = tmp_path_factory.mktemp("captures")
    config = write_config(base / "sensor.json", "224.0.0.231", 47831)
    paths = []
    for seed in (3, 4):
        path = base / f"drive{seed}.pcap"
        cap = started("capture", "--config", config, "-o", path)
        simulate("224.0.0.231", 47831, seed)
        out = ended_by_ctrl_c(cap)
        datagrams = int(re.search(r"captured (\d+) datagrams", out)[1])
        assert datagrams >= 6 * RAMPS and "0 sequence gaps" in out and "ended: stopped" in out, out
        paths.append((path, datagrams))
    return config, paths


@needs_netns
def test_capture_is_what_tcpdump_reads(captures):
    tcpdump = shutil.which("tcpdump")
    if tcpdump is None:
        pytest.skip("tcpdump is not installed")
    _, paths = captures
    for path, datagrams in paths:
        read = subprocess.run([tcpdump, "-nn", "-r", str(path)], capture_output=True, text=True, check=True)
        lines = read.stdout.splitlines()
        assert len(lines) == datagrams
        assert all(re.search(r"> 224\.0\.0\.231\.47831: UDP, length (160|277)$", line) for line in lines)


@needs_netns
def test_process_in_parallel_gives_the_frames_of_one_at_a_time(captures, tmp_path):
    config, paths = captures
    one_by_one = []
    for path, _ in paths:
        out = tmp_path / f"single_{path.stem}.hlvx"
        result = halvex_cmd("process", path, "--config", config, "-o", out, "-j", 1)
        assert result.returncode == 0, result.stderr
        one_by_one.append(frames_of(out))
    parallel = tmp_path / "parallel"
    parallel.mkdir()
    result = halvex_cmd("process", *[p for p, _ in paths], "--config", config, "-o", parallel, "-j", 2)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in parallel.iterdir()) == ["drive3.hlvx", "drive4.hlvx"]  # no partial files
    for (path, datagrams), expected in zip(paths, one_by_one):
        assert re.search(rf"{re.escape(str(path))}: {len(expected)} frames .* {datagrams} datagrams, lost 0, "
                         r"duplicated 0, garbage 0", result.stdout), result.stdout
        assert len(expected) >= 4 and all(f.n_valid > 1000 for f in expected)
        assert_same_frames(frames_of(parallel / f"{path.stem}.hlvx"), expected)
    # two captures made at different times: the outputs are not one capture twice
    assert {f.time_ns for f in one_by_one[0]}.isdisjoint(f.time_ns for f in one_by_one[1])


def many_links(path, directory, count=200):
    many = [directory / f"c{i:03d}.pcap" for i in range(count)]
    for link in many:
        link.symlink_to(path)
    return many


def workers_of(pid):
    """The pool's worker processes (spawned children of `pid`)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if ppid == pid and b"spawn_main" in cmdline:
            found.append(int(entry))
    return found


@needs_netns
@pytest.mark.parametrize("fmt", ["hlvx", "ply"])
def test_process_stops_on_ctrl_c_keeping_only_complete_files(captures, tmp_path, fmt):
    config, [(path, _), _] = captures
    many = many_links(path, tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([*COMMAND, "process", *map(str, many), "--config", str(config), "-o", str(out), "-j", "2",
                             "--format", fmt], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=ignoring_sigint)
    RUNNING.append(proc)
    first = proc.stdout.readline()  # one capture done: the others are being processed
    proc.send_signal(signal.SIGINT)
    rest, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and err == "halvex: interrupted\n"
    reported = set(re.findall(rf"to (\S+\.{fmt});", first + rest))
    present = {str(p) for p in out.iterdir()}
    # a file may have been completed after the last line was printed; nothing partial is left behind
    assert reported <= present and 1 <= len(present) < len(many)
    assert all(re.fullmatch(rf"c\d{{3}}\.{fmt}", os.path.basename(name)) for name in present)
    if fmt == "hlvx":
        for name in present:
            assert len(frames_of(name)) == 6


@needs_netns
def test_process_with_a_killed_worker_says_so_and_leaves_no_partial_file(captures, tmp_path):
    config, [(path, _), _] = captures
    many = many_links(path, tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([*COMMAND, "process", *map(str, many), "--config", str(config), "-o", str(out), "-j", "2",
                             "--format", "csv"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    RUNNING.append(proc)
    proc.stdout.readline()  # one capture done: the workers are busy
    workers = workers_of(proc.pid)
    assert workers
    os.kill(workers[0], signal.SIGKILL)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and "Traceback" not in err, err
    assert err.strip().splitlines()[-1].startswith("halvex process: error: a worker process ended unexpectedly")
    assert all(re.fullmatch(r"c\d{3}\.csv", p.name) for p in out.iterdir())


@needs_netns
def test_info_json_on_a_capture(captures):
    config, [(path, _datagrams), _] = captures
    result = halvex_cmd("info", "--json", "--config", config, path)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)["files"][0]
    expected = frames_of(path, config)
    assert info["kind"] == "capture" and info["frames"] == len(expected) == 6
    assert info["points"] == sum(f.n_points for f in expected) and info["bytes"] == path.stat().st_size
    assert info["duration_s"] == pytest.approx((expected[-1].time_ns - expected[0].time_ns) / 1e9)


@needs_netns
def test_process_to_an_export_format(captures, tmp_path):
    config, [(path, _), _] = captures
    out = tmp_path / "drive.npz"
    result = halvex_cmd("process", path, "--config", config, "-o", out, "--format", "npz")
    assert result.returncode == 0, result.stderr
    expected = frames_of(path, config)
    with np.load(out) as npz:
        assert npz["frame_index"].tolist() == [f.index for f in expected]
        np.testing.assert_array_equal(npz["frame_000000"], expected[0].to_numpy())


@needs_netns
def test_replay_sends_the_capture_again(captures, tmp_path):
    _, [(path, datagrams), _] = captures
    again = tmp_path / "again.pcap"
    cap = started("capture", "--group", "224.0.0.232", "--port", 47832, "--interface", "127.0.0.1", "-o", again)
    result = halvex_cmd("replay", path, "--to", "224.0.0.232:47832", "--speed", 4)
    assert result.returncode == 0, result.stderr
    assert re.match(rf"sent {datagrams} datagrams .* 1 pass\(es\), 0 send errors", result.stdout), result.stdout
    ended_by_ctrl_c(cap)
    assert [d[1] for d in _native.CaptureReader(str(again))] == [d[1] for d in _native.CaptureReader(str(path))]


@needs_netns
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.parametrize("command", ["capture", "record"])
def test_stop_signals_end_capture_and_record_as_ctrl_c_does(tmp_path, command, stop):
    out = tmp_path / ("s.pcap" if command == "capture" else "s.hlvx")
    proc = started(command, "-o", out, "--group", "224.0.0.235", "--port", 47835, "--interface", "127.0.0.1",
                   *(["--ramps-per-frame", RAMPS] if command == "record" else []))
    simulate("224.0.0.235", 47835, seed=6, frames=4)
    text = ended_by_ctrl_c(proc, stop)
    if command == "capture":
        datagrams = int(re.search(r"captured (\d+) datagrams", text)[1])
        assert datagrams >= 4 * RAMPS and "ended: stopped" in text, text
        assert sum(1 for _ in _native.CaptureReader(str(out))) == datagrams
    else:
        recorded = int(re.search(r"recorded (\d+) frames", text)[1])
        assert recorded >= 2 and len(frames_of(out)) == recorded, text


@needs_netns
def test_record_keeps_frames_and_the_raw_stream_they_came_from(tmp_path):
    out, raw = tmp_path / "live.hlvx", tmp_path / "live.pcap"
    rec = started("record", "-o", out, "--capture", raw, "--group", "224.0.0.233", "--port", 47833,
                  "--interface", "127.0.0.1", "--ramps-per-frame", RAMPS)
    simulate("224.0.0.233", 47833, seed=5, frames=12)
    text = ended_by_ctrl_c(rec)
    assert re.search(rf"captured \d+ datagrams .* last {re.escape(str(raw))}; 0 sequence gaps", text), text
    recorded = frames_of(out)
    offline = {f.index: f for f in frames_of(raw, write_config(tmp_path / "c.json", "224.0.0.233", 47833))}
    assert len(recorded) >= 6 and all(f.index in offline for f in recorded)
    for f in recorded:
        np.testing.assert_array_equal(offline[f.index].to_numpy(), f.to_numpy())


@pytest.mark.parametrize(
    "args, message",
    [
        (["process", "{tmp}/absent.pcap", "--config", "{cfg}", "-o", "{tmp}/x.hlvx"],
         "no such capture: {tmp}/absent.pcap"),
        (["process", "{tmp}/noise.pcap", "--config", "{cfg}", "-o", "{tmp}/x.hlvx"],
         "cannot read capture {tmp}/noise.pcap"),
        (["process", "{tmp}/cut.pcap", "--config", "{cfg}", "-o", "{tmp}/x.hlvx"], "cut.pcap"),
        (["process", "{tmp}/cut.pcap", "--config", "{tmp}/absent.json", "-o", "{tmp}/x.hlvx"],
         "no such sensor configuration: {tmp}/absent.json"),
        (["process", "{tmp}/cut.pcap", "--config", "{cfg}", "-o", "{tmp}/nodir/x.hlvx"],
         "directory {tmp}/nodir does not exist"),
        (["process", "{tmp}/cut.pcap", "{tmp}/noise.pcap", "--config", "{cfg}", "-o", "{tmp}/x.hlvx"],
         "several captures are processed into a directory"),
        (["process", "{tmp}/cut.pcap", "--config", "{cfg}", "-o", "{tmp}/x.hlvx", "-j", "0"], "-j takes 1 or more"),
        (["capture", "-o", "{tmp}/x.hlvx", "--duration", "1"], "must end in .pcap"),
        (["capture", "-o", "{tmp}/nodir/x.pcap", "--duration", "1"], "directory {tmp}/nodir does not exist"),
        (["capture", "--config", "{tmp}/noise.pcap", "-o", "{tmp}/x.pcap"],
         "bad sensor configuration {tmp}/noise.pcap"),
        (["replay", "{tmp}/absent.pcap", "--to", "224.0.0.1:5678"], "no such capture: {tmp}/absent.pcap"),
        (["record", "-o", "{tmp}/r.hlvx", "--capture", "{tmp}/nodir/r.pcap"], "directory {tmp}/nodir does not exist"),
    ],
)
def test_bad_input_is_one_line_and_leaves_no_file(tmp_path, args, message):
    (tmp_path / "noise.pcap").write_bytes(os.urandom(500))
    (tmp_path / "cut.pcap").write_bytes(b"\xd4\xc3\xb2\xa1" + bytes(10))
    cfg = write_config(tmp_path / "sensor.json", "224.0.0.234", 47834)
    before = set(tmp_path.iterdir())
    fill = {"tmp": tmp_path, "cfg": cfg}
    result = halvex_cmd(*[a.format(**fill) for a in args])
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert message.format(**fill) in result.stderr and len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert set(tmp_path.iterdir()) == before


@pytest.mark.parametrize("args", [["process", "--bogus"], ["capture", "-o", "x.pcap", "--bogus"],
                                  ["replay", "x.pcap"], ["process", "-o", "y.hlvx"],
                                  ["replay", "x.pcap", "--to", "224.0.0.1:5678", "--speed", "-1"]])
def test_usage_errors_exit_2(args):
    result = halvex_cmd(*args)
    assert result.returncode == 2 and "usage: halvex" in result.stderr and "Traceback" not in result.stderr
