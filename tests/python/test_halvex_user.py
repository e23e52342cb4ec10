"""The halvex command and package as a careful user meets them: verbosity in both
places, mistakes said plainly (bad configuration, a capture of other streams,
nothing arriving, missing output folders, a capture's configuration found beside
it), a stream joined mid-frame, the conventions where users look, pictures, and
frames by position. Files are made here (recordings of test frames, pcap files
written byte by byte); whatever needs the simulator runs in the private network
namespace."""

import io
import json
import os
import pathlib
import pty
import shutil
import signal
import struct
import subprocess
import sys
import types

import numpy as np
import pytest

import halvex
import halvex_api

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]
ROOT = pathlib.Path(__file__).resolve().parents[2]


def halvex_cmd(*args, timeout=120, env=None):
    environment = {k: v for k, v in os.environ.items() if k != "HALVEX_LOG"}
    environment.update(env or {})
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=environment, stdin=subprocess.DEVNULL)


def record_test_frames(path, indices, times_ms=None, **kwargs):
    kwargs.setdefault("elevations", 8)
    kwargs.setdefault("azimuths", 20)
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for n, i in enumerate(indices):
            ms = (times_ms[n] if times_ms else 100 * n)
            recorder.record_frame(halvex_api.create_test_frame(
                frame_index=i, timestamp_seconds=1_700_000_000 + ms // 1000,
                timestamp_nanoseconds=(ms % 1000) * 1_000_000, **kwargs))
    return path


def write_pcap(path, datagrams):
    """A classic pcap (raw IPv4 link type) of UDP datagrams: (destination ip, port, payload)."""
    out = io.BytesIO()
    out.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 228))
    for n, (ip, port, payload) in enumerate(datagrams):
        udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 1, 17, 0, bytes([127, 0, 0, 1]),
                             bytes(int(p) for p in ip.split(".")))
        words = struct.unpack("!10H", header)
        total = sum(words)
        total = (total & 0xFFFF) + (total >> 16)
        header = header[:10] + struct.pack("!H", ~total & 0xFFFF) + header[12:]
        packet = header + udp
        out.write(struct.pack("<IIII", 1_700_000_000, n * 1000, len(packet), len(packet)) + packet)
    path.write_bytes(out.getvalue())
    return path


def write_config(path, group="224.0.0.0", port=5678, ramps=2048, **extra):
    config = {"receiver": {"multicast": {"bind_addr": f"0.0.0.0:{port}", "group_addr": group,
                                         "interface_addr": "127.0.0.1"}},
              "dsp": {"peaks_per_frame": ramps}}
    config.update(extra)
    path.write_text(json.dumps(config))
    return path


# -- verbosity --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "flags, env, library_info, said_filter",
    [
        (["info"], {}, False, None),
        (["-v", "info"], {}, True, "info"),
        (["info", "-v"], {}, True, "info"),
        (["-v", "info", "-v"], {}, True, "debug"),
        (["info", "-vv"], {}, True, "debug"),
        (["-q", "info"], {}, False, None),
        (["info", "-q"], {"HALVEX_LOG": "info"}, False, None),
        (["info"], {"HALVEX_LOG": "info"}, True, None),
    ],
)
def test_verbosity_before_or_after_the_subcommand_reaches_the_library_log(tmp_path, flags, env, library_info,
                                                                          said_filter):
    # A capture whose datagrams are no sensor packets: the library logs its shutdown summary at info.
    capture = write_pcap(tmp_path / "noise.pcap", [("224.0.0.0", 5678, bytes(40))] * 3)
    write_config(tmp_path / "sensor.json")
    sub = flags.index("info")
    args = [*flags[:sub + 1], capture, *flags[sub + 1:]]
    result = halvex_cmd(*args, env=env)
    assert result.returncode == 0, result.stderr
    assert ("PeltraBridge shutting down" in result.stderr) == library_info, result.stderr
    assert "Failed to parse packet" in result.stderr  # warnings show unless asked otherwise
    if said_filter:
        assert f"halvex: DEBUG: the library's log filter: HALVEX_LOG={said_filter}\n" in result.stderr
    else:
        assert "DEBUG" not in result.stderr


def test_quiet_and_verbose_together_is_a_usage_error():
    result = halvex_cmd("-q", "info", "-v", "x.hlvx")
    assert result.returncode == 2 and "-q and -v" in result.stderr


# -- mistakes said plainly ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, said",
    [
        ('{"dsp": {"peaks_per_frme": 2048}}', ["peaks_per_frme", "line 1", "column"]),
        ('{"dsp": {"peaks_per_frame": "many"}}', ['string "many", expected u16', "line 1, column 34"]),
        ('{"receiver": {\n  "multicast": {"bind_addr": 5}}}', ["expected a string", "line 2, column 31"]),
        ('{"dsp": {"peaks_per_frame": 2048,}}', ["line 1", "column"]),
    ],
)
def test_a_bad_configuration_is_said_with_its_key_line_and_column(tmp_path, text, said):
    capture = write_pcap(tmp_path / "run.pcap", [("224.0.0.0", 5678, bytes(40))])
    bad = tmp_path / "bad.json"
    bad.write_text(text)
    for args in (["info", capture, "--config", bad], ["export", capture, "--config", bad, "-o", tmp_path / "x.ply"],
                 ["process", capture, "--config", bad, "-o", tmp_path / "x.hlvx"]):
        result = halvex_cmd(*args)
        assert result.returncode == 1, result.stderr
        error = [line for line in result.stderr.splitlines() if "error:" in line]
        assert len(error) == 1 and all(s in error[0] for s in said), result.stderr
        assert "Traceback" not in result.stderr and "config=" not in result.stderr
    with pytest.raises(ValueError, match=said[0]):
        halvex.open(capture, config=bad)


def test_a_capture_of_other_streams_says_what_it_holds(tmp_path):
    capture = write_pcap(tmp_path / "other.pcap", [("224.0.0.9", 7000, bytes(40))] * 3 + [("239.1.2.3", 5678, b"x")])
    config = write_config(tmp_path / "sensor.json")
    for args in (["info", capture], ["export", capture, "-o", tmp_path / "o.ply"],
                 ["process", capture, "-o", tmp_path / "o.hlvx"], ["view", capture, "-o", tmp_path / "o.png"]):
        result = halvex_cmd(*args)
        assert result.returncode == 1, result.stderr
        assert "holds no datagram for 224.0.0.0:5678" in result.stderr, result.stderr
        assert "224.0.0.9:7000 (3 datagrams), 239.1.2.3:5678 (1 datagrams)" in result.stderr, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["other.pcap", "sensor.json"]
    with halvex.open(capture, config=config) as source, pytest.raises(ValueError, match=r"224\.0\.0\.9:7000"):
        list(source)


def test_a_capture_finds_its_configuration_beside_it(tmp_path):
    capture = write_pcap(tmp_path / "run.pcap", [("224.0.0.7", 6000, bytes(40))])
    result = halvex_cmd("info", capture)
    assert result.returncode == 1
    assert "needs the sensor configuration, given with --config" in result.stderr
    assert "config=" not in result.stderr and str(tmp_path / "run.json") in result.stderr
    # the folder's sensor.json, then the capture's own (which wins)
    write_config(tmp_path / "sensor.json", group="224.0.0.8")
    assert "holds no datagram for 224.0.0.8:5678" in halvex_cmd("info", capture).stderr
    write_config(tmp_path / "run.json", group="224.0.0.7", port=6000)
    result = halvex_cmd("info", "--json", capture)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["files"][0]["kind"] == "capture"


def test_output_folders_are_made(tmp_path):
    recording = record_test_frames(tmp_path / "run.hlvx", range(3))
    per_frame = tmp_path / "new" / "frames"
    result = halvex_cmd("export", recording, "-o", per_frame, "--per-frame", "--format", "pcd")
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in per_frame.iterdir()) == [f"frame_{i:08d}.pcd" for i in range(3)]
    capture = write_pcap(tmp_path / "c.pcap", [("224.0.0.0", 5678, bytes(40))])
    write_config(tmp_path / "c.json")
    for output, made in ((tmp_path / "out", "out/c.hlvx"), (tmp_path / "deep" / "er", "deep/er/c.hlvx")):
        result = halvex_cmd("process", capture, "-o", f"{output}{os.sep}")
        assert result.returncode == 0, result.stderr
        assert (tmp_path / made).is_file()
    (tmp_path / "file").write_text("")
    result = halvex_cmd("export", recording, "-o", tmp_path / "file", "--per-frame")
    assert result.returncode == 1 and "is a file" in result.stderr


@pytest.mark.parametrize(
    "indices, gaps, joined",
    [
        ((0, 1, 2, 3), 0, False),
        ((0, 57, 58, 59), 0, True),  # a live stream: the partial first frame is numbered 0
        ((0, 57, 59, 60), 1, True),
        ((3, 4, 6), 1, False),
        ((0, 1, 5), 1, False),
        ((0,), 0, False),
    ],
)
def test_info_tells_the_stream_start_from_a_gap(tmp_path, indices, gaps, joined):
    recording = record_test_frames(tmp_path / "run.hlvx", indices)
    result = halvex_cmd("info", "--json", recording)
    info = json.loads(result.stdout)["files"][0]
    assert (info["index_gaps"], info["joined_mid_frame"]) == (gaps, joined)
    text = halvex_cmd("info", recording).stdout
    assert f"{gaps} index gaps" in text and ("joined the stream mid-frame" in text) == joined


def test_the_command_never_shows_python_argument_names(tmp_path):
    recording = record_test_frames(tmp_path / "run.hlvx", range(2))
    result = halvex_cmd("export", recording, "-o", tmp_path / "x.obj")
    assert result.returncode == 1 and "give --format" in result.stderr and "format=" not in result.stderr


# -- conventions where users look --------------------------------------------------------------------


def test_conventions_are_written_where_users_look(tmp_path):
    frame = halvex.Frame(halvex_api.create_test_frame(elevations=2, azimuths=3))
    for fmt in ("ply", "pcd"):
        halvex.export(frame, tmp_path / f"f.{fmt}")
    halvex.export([frame, frame], tmp_path / "f.csv")
    head = {fmt: (tmp_path / f"f.{fmt}").read_bytes()[:4000].decode("ascii", "replace") for fmt in ("ply", "pcd")}
    places = {
        "README": (ROOT / "README.md").read_text(),
        "help(halvex.Frame)": halvex.Frame.__doc__,
        "C header": (ROOT / "include" / "halvex" / "frame_reader.h").read_text(),
        "PLY header": head["ply"].split("end_header")[0],
        "PCD header": head["pcd"].split("DATA")[0],
    }
    for place, text in places.items():
        for said in ("x forward", "y left", "z up", "negative = approaching", "m/s"):
            assert said in text, f"{place} does not say {said!r}"
    for place in ("README", "help(halvex.Frame)", "C header"):
        assert "linear (not db)" in places[place].lower() and "relative" in places[place].lower(), place
    headings = (tmp_path / "f.csv").read_text().splitlines()[0].split(",")
    assert headings[:5] == ["frame", "x [m]", "y [m]", "z [m]", "velocity [m/s]"]
    assert [h.split(" [")[0] for h in headings[1:]] == list(halvex.POINT_FIELDS)
    assert set(halvex.POINT_UNITS) == set(halvex.POINT_MEANINGS) == set(halvex.POINT_FIELDS)


def test_one_set_of_field_names_in_the_package_and_its_documentation():
    readme = (ROOT / "README.md").read_text()
    assert f"(`{' '.join(halvex.POINT_FIELDS)}`" in readme.replace("\n", " ")
    # What the package offers, and nothing it merely uses (modules, helpers of its own).
    # (Subpackages such as halvex.commands appear once imported; they are no helpers.)
    public = {n for n in dir(halvex) if not n.startswith("_") and not isinstance(getattr(halvex, n), types.ModuleType)}
    assert public == set(halvex.__all__) - {"__version__"}


# -- pictures ---------------------------------------------------------------------------------------


def picture(path):
    from matplotlib import image as mpimg

    return mpimg.imread(path)[..., :3]


def plot_area(pixels):
    """The left two thirds of the picture: the points, without the colour bar."""
    return pixels[60:-60, 100: pixels.shape[1] * 2 // 3]


def test_static_points_show_when_coloured_by_velocity(tmp_path):
    pytest.importorskip("matplotlib")
    frame = halvex.Frame(halvex_api.create_test_frame(elevations=32, azimuths=180))  # a wall, velocity 0
    halvex.render(frame, tmp_path / "v.png", color="velocity", size=(900, 700), point_size=4)
    drawn = plot_area(picture(tmp_path / "v.png"))
    # grey points on white: darker than the background, whatever their (lack of) hue
    assert (drawn.max(axis=-1) < 0.75).mean() > 0.005


@pytest.mark.parametrize("color", ["height", "reflectance", "velocity", "snr", "range"])
def test_every_colour_draws(tmp_path, color):
    pytest.importorskip("matplotlib")
    frame = halvex.Frame(halvex_api.create_test_frame(elevations=16, azimuths=60))
    for view in ("birdseye", "range"):
        path = tmp_path / f"{view}.png"
        halvex.render(frame, path, view=view, color=color, size=(640, 480))
        assert (picture(path).max(axis=-1) < 0.9).mean() > 0.01


def test_point_size_and_limits_change_the_picture(tmp_path):
    pytest.importorskip("matplotlib")
    frame = halvex.Frame(halvex_api.create_test_frame(elevations=16, azimuths=60))
    coloured = {}
    near = {"xlim": (0, 5), "ylim": (-2, 2), "point_size": 20}
    for name, kwargs in {"plain": {}, "big": {"point_size": 20}, "near": near}.items():
        halvex.render(frame, tmp_path / f"{name}.png", size=(640, 480), **kwargs)
        rgb = picture(tmp_path / f"{name}.png")
        # points and colour bar are in colour; axes, rings and text are grey
        coloured[name] = ((rgb.max(axis=-1) - rgb.min(axis=-1)) > 0.15).mean()
    assert coloured["big"] > 1.5 * coloured["plain"]
    assert coloured["near"] < 0.6 * coloured["big"]  # nothing within 5 m: the colour bar alone
    with pytest.raises(ValueError, match="xlim takes two increasing"):
        halvex.render(frame, tmp_path / "bad.png", xlim=(5, 0))
    with pytest.raises(ValueError, match="bird's-eye view only"):
        halvex.render(frame, tmp_path / "bad.png", view="range", ylim=(0, 1))


def gif_durations(path):
    from PIL import Image

    with Image.open(path) as gif:
        durations = []
        for n in range(gif.n_frames):
            gif.seek(n)
            durations.append(gif.info["duration"])
    return durations


@pytest.mark.parametrize(
    "times_ms, fps, durations",
    [
        ((0, 100, 200, 300), None, [100] * 4),  # the recording's own 10 Hz
        ((0, 50, 100, 150), None, [50] * 4),
        ((0, 100, 300, 400), None, [100, 200, 100, 130]),  # a missing frame shows as a longer pause
        ((0, 100, 200, 300), 4, [250] * 4),
    ],
)
def test_gif_plays_at_the_recordings_pace(tmp_path, times_ms, fps, durations):
    pytest.importorskip("PIL")
    recording = record_test_frames(tmp_path / "run.hlvx", range(len(times_ms)), times_ms)
    args = ["view", recording, "-o", tmp_path / "run.gif", "--gif"] + (["--fps", fps] if fps else [])
    result = halvex_cmd(*args)
    assert result.returncode == 0, result.stderr
    assert gif_durations(tmp_path / "run.gif") == durations


@pytest.mark.parametrize(
    "args, message",
    [
        (["-o", "{tmp}/x.png", "--gif"], "--gif writes an animated GIF: name the output *.gif"),
        (["-o", "{tmp}/x.gif"], "name the output *.png, not {tmp}/x.gif (--gif for an animation)"),
        (["-o", "{tmp}/x.png", "--fps", "5"], "--fps sets the pace of a --gif animation"),
        (["-o", "{tmp}/x.png", "--xlim", "a:b"], "--xlim takes LOW:HIGH in metres"),
        (["-o", "{tmp}/x.png", "--ylim=3:-3"], "--ylim takes LOW:HIGH in metres, LOW below HIGH"),
        (["-o", "{tmp}/x.png", "--point-size", "0"], "point size must be more than 0"),
        (["-o", "{tmp}/x.gif", "--gif", "--fps", "0"], "fps must be more than 0"),
    ],
)
def test_view_mistakes(tmp_path, args, message):
    recording = record_test_frames(tmp_path / "run.hlvx", range(2))
    result = halvex_cmd("view", recording, *[a.format(tmp=tmp_path) for a in args])
    assert result.returncode == 1 and message.format(tmp=tmp_path) in result.stderr, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.hlvx"]


def test_titles_give_the_position_frames_takes():
    from halvex._render import _title

    frame = halvex.Frame(halvex_api.create_test_frame(frame_index=4711))
    assert _title(frame, "birdseye", 3).startswith("frame 3 (sensor index 4711)")


def test_long_work_shows_progress_on_a_terminal(tmp_path):
    pytest.importorskip("PIL")
    recording = record_test_frames(tmp_path / "run.hlvx", range(3))
    for args in (["view", recording, "-o", tmp_path / "run.gif", "--gif"],
                 ["export", recording, "-o", tmp_path / "run.csv"]):
        controller, terminal = pty.openpty()
        try:
            proc = subprocess.run([*COMMAND, *map(str, args)], stdout=subprocess.PIPE, stderr=terminal,
                                  stdin=subprocess.DEVNULL, timeout=120)
        finally:
            os.close(terminal)
        shown = b""
        try:
            while chunk := os.read(controller, 4096):
                shown += chunk
        except OSError:
            pass  # the terminal's other end is closed: all is read
        os.close(controller)
        assert proc.returncode == 0
        assert b"\r3 frames" in shown, shown


# -- frames by position, positions and range images --------------------------------------------------


def test_frame_xyz_and_range_image():
    frame = halvex.Frame(halvex_api.create_test_frame(elevations=16, azimuths=40, drop_center=True))
    points = frame.to_numpy()
    assert frame.xyz.shape == (frame.n_points, 3) and frame.xyz.dtype == np.float32
    np.testing.assert_array_equal(frame.xyz[:, 2], points["z"])
    image = frame.range_image()
    assert image.shape == (16, 40)
    rows, cols = points["ring"], points["point_index"] >> 12
    valid = points["drop_reason"] == 1
    np.testing.assert_array_equal(image[rows[valid], cols[valid]], points["range"][valid])
    assert np.isnan(image[rows[~valid], cols[~valid]]).all() and (~valid).any()
    assert not np.isnan(frame.range_image(valid_only=False)).any()
    with pytest.raises(KeyError, match="no point field 'colour'"):
        frame.range_image("colour")


@pytest.mark.parametrize(
    "key, indices",
    [
        (0, 10),
        (-1, 14),
        (2, 12),
        (slice(1, 3), [11, 12]),
        (slice(None, None, 2), [10, 12, 14]),
        (slice(-2, None), [13, 14]),
        (slice(None, None, -2), [14, 12, 10]),
        (slice(7, 9), []),
    ],
)
def test_recordings_give_frames_by_position(tmp_path, key, indices):
    with halvex.open(record_test_frames(tmp_path / "run.hlvx", range(10, 15))) as source:
        first = source.next()  # an iteration in progress is not disturbed
        assert len(source) == 5
        got = source[key]
        assert (got.index if isinstance(got, halvex.Frame) else [f.index for f in got]) == indices
        assert first.index == 10 and source.next().index == 11


def test_positions_outside_a_recording(tmp_path):
    with halvex.open(record_test_frames(tmp_path / "run.hlvx", range(3))) as source:
        for key in (3, -4):
            with pytest.raises(IndexError, match=f"frame position {key} is outside"):
                source[key]
        with pytest.raises(TypeError, match="by position"):
            source["0"]
    # a recording cut short by an interrupted writer: its complete frames count
    cut = tmp_path / "cut.hlvx"
    cut.write_bytes((tmp_path / "run.hlvx").read_bytes()[:-10])
    with halvex.open(cut) as source:
        assert len(source) == 2 and source[1].index == 1


# -- with the simulator ------------------------------------------------------------------------------

RAMPS = 2048


@pytest.fixture(scope="module")
def live_run(tmp_path_factory):
    """The simulator's stream recorded with its raw capture, as a user does it."""
    if not IN_NETNS:
        pytest.skip("needs the private network namespace")
    base = tmp_path_factory.mktemp("live")
    sim = subprocess.Popen([*COMMAND, "simulate", "-q", "--group", "224.0.0.77", "--port", "47977",
                            "--ramps-per-frame", str(RAMPS), "--duration", "30"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        result = halvex_cmd("record", "--group", "224.0.0.77", "--port", 47977, "--interface", "127.0.0.1",
                            "--ramps-per-frame", RAMPS, "--frames", 12, "--duration", 20, "-o", base / "run.hlvx",
                            "--capture", base / "run.pcap")
    finally:
        os.killpg(sim.pid, signal.SIGTERM)
        sim.wait(timeout=30)
    assert result.returncode == 0, result.stderr
    return base


@needs_netns
def test_record_writes_the_configuration_beside_the_capture(live_run):
    beside = json.loads((live_run / "run.json").read_text())
    assert beside["receiver"]["multicast"]["group_addr"] == "224.0.0.77"
    assert beside["receiver"]["multicast"]["bind_addr"].endswith(":47977")
    assert beside["dsp"]["peaks_per_frame"] == RAMPS
    for name in ("run.hlvx", "run.pcap"):
        result = halvex_cmd("info", "--json", live_run / name)
        assert result.returncode == 0, result.stderr
        info = json.loads(result.stdout)["files"][0]
        assert info["frames"] >= 10 and info["index_gaps"] == 0, info


@needs_netns
def test_captures_give_frames_by_position(live_run):
    with halvex.open(live_run / "run.pcap", config=live_run / "run.json") as capture:
        every = [f.index for f in capture]
        assert len(capture) == len(every) and capture[-1].index == every[-1]
        assert [f.index for f in capture[1:4]] == every[1:4]
        # the sensor numbers its elevation rows by twos: the image has no empty rows between them
        image = capture[2].range_image()
        assert image.shape[0] > 20 and not np.isnan(image).all(axis=1).any()


@needs_netns
def test_negative_velocity_is_approaching(live_run):
    # Straight ahead a sphere comes towards the sensor: the points there that move have
    # negative velocities, and their range shrinks from frame to frame.
    with halvex.open(live_run / "run.hlvx") as source:
        frames = list(source)[1:]
    ahead = []
    for frame in frames:
        p = frame.to_numpy(valid_only=True)
        moving = p[(np.abs(np.degrees(p["azimuth"])) < 3) & (np.abs(np.degrees(p["elevation"])) < 3)
                   & (np.abs(p["velocity"]) > 1)]
        if len(moving):
            ahead.append((frame.time_ns, float(np.median(moving["range"])), float(np.median(moving["velocity"]))))
    assert len(ahead) >= 5
    (t0, r0, _), (t1, r1, _) = ahead[0], ahead[-1]
    assert all(v < 0 for _, _, v in ahead)
    measured = (r1 - r0) / ((t1 - t0) / 1e9)
    assert measured < 0 and measured == pytest.approx(np.median([v for _, _, v in ahead]), rel=0.3)


@needs_netns
def test_a_wrong_ramps_per_frame_is_said_with_the_value_to_use(live_run, tmp_path):
    wrong = write_config(tmp_path / "wrong.json", group="224.0.0.77", port=47977, ramps=6144)
    result = halvex_cmd("info", live_run / "run.pcap", "--config", wrong)
    assert "set dsp.peaks_per_frame to 2048" in result.stderr, result.stderr
    assert "peaks_per_frame" not in halvex_cmd("info", live_run / "run.pcap").stderr


@needs_netns
def test_record_with_nothing_arriving_fails(tmp_path):
    result = halvex_cmd("record", "--group", "224.0.0.78", "--port", 47978, "--interface", "127.0.0.1",
                        "--duration", 1, "-o", tmp_path / "none.hlvx")
    assert result.returncode == 1
    assert "no frame arrived in" in result.stderr and "nothing recorded to" in result.stderr, result.stderr
    assert not (tmp_path / "none.hlvx").exists()
