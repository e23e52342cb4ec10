"""halvex.open: one API over a recording, a live sensor stream, a live point
stream and a raw capture; the same frames through each; next(timeout); the
counters against injected loss, duplicates and garbage; the silence warning;
and clear errors for bad files. Live tests run inside the private network
namespace."""

import logging
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _endpoint, _sources

REPO = pathlib.Path(__file__).resolve().parents[2]
TOOLS = REPO / "build" / "tools"
SENSOR_SIM = pathlib.Path(os.environ.get("HALVEX_SIMULATOR", TOOLS / "peltra_simulator"))
POINTS_SIM = TOOLS / "points_simulator"
IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_network = pytest.mark.skipif(
    not (IN_NETNS and SENSOR_SIM.exists() and POINTS_SIM.exists()),
    reason="needs the private network namespace and the simulators",
)
RAMPS_PER_FRAME = 2048


def make_frame(index):
    return halvex_api.create_test_frame(
        timestamp_seconds=1_700_000_000, timestamp_nanoseconds=index * 1000, frame_index=index,
        elevations=6, azimuths=20, drop_center=index % 2 == 0)


def record(path, raws):
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for raw in raws:
            recorder.record_frame(raw)
    return path


def assert_same_frames(got, expected):
    assert [f.index for f in got] == [f.index for f in expected]
    for a, b in zip(got, expected):
        assert a.time_ns == b.time_ns
        np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())


# --- recordings and bad input --------------------------------------------------------------------


def test_recording_gives_its_frames_then_ends(tmp_path):
    raws = [make_frame(i) for i in range(5)]
    path = record(tmp_path / "run.hlvx", raws)
    with halvex.open(path, filter_points=False) as source:
        assert isinstance(source, halvex.RecordingSource) and source.kind == "recording"
        first = source.next(timeout=0.1)
        rest = list(source)
        assert source.next(timeout=0.1) is None and source.finished
        assert source.stats.frames_read == 5 and source.stats.lost == 0
    assert_same_frames([first, *rest], [halvex.Frame(r) for r in raws])
    assert source.next() is None  # closed


def test_recording_found_by_content_whatever_its_name(tmp_path):
    path = record(tmp_path / "run.hlvx", [make_frame(1)])
    renamed = tmp_path / "run.bin"
    path.rename(renamed)
    with halvex.open(str(renamed)) as source:
        assert [f.index for f in source] == [1]


def write(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize(
    "make, kwargs, error, match",
    [
        (lambda d: d / "absent.hlvx", {}, FileNotFoundError, "no such file: .*absent.hlvx"),
        (lambda d: d, {}, IsADirectoryError, "is a directory"),
        (lambda d: write(d / "noise.hlvx", os.urandom(300)), {}, OSError, "noise.hlvx"),
        (lambda d: write(d / "notes.txt", b"hello world\n"), {}, ValueError, "unknown file format: .*notes.txt"),
        (lambda d: write(d / "cap.pcap", b"\xd4\xc3\xb2\xa1" + bytes(20)), {}, ValueError,
         "cap.pcap needs config="),
        (lambda d: write(d / "sensor.json", b"{ not json"), {}, ValueError, "bad sensor configuration .*sensor.json"),
        (lambda d: d / "absent.json", {"config": None}, FileNotFoundError, "absent.json"),
    ],
)
def test_bad_sources_name_the_path(tmp_path, make, kwargs, error, match):
    with pytest.raises(error, match=match):
        halvex.open(make(tmp_path), **kwargs)


def test_damaged_recording_midway_names_the_file(tmp_path):
    path = record(tmp_path / "run.hlvx", [make_frame(i) for i in range(4)])
    data = bytearray(path.read_bytes())
    cut = tmp_path / "cut.hlvx"
    cut.write_bytes(bytes(data[: len(data) * 2 // 3]))
    with pytest.raises(OSError, match=r"cut\.hlvx"), halvex.open(cut) as source:
        list(source)


@pytest.mark.parametrize(
    "content, match",
    [
        (b"\xd4\xc3\xb2\xa1" + bytes(20), r"cannot read capture .*x\.pcap: "),  # header cut short
        (b"", r"cannot read capture .*x\.pcap: .*it is empty"),
    ],
)
def test_damaged_capture_names_the_file(tmp_path, content, match):
    path = write(tmp_path / "x.pcap", content)
    with pytest.raises(OSError, match=match):
        halvex.open(path, config=halvex_api.PeltraConfig())


def test_capture_without_config_is_refused(tmp_path):
    path = write(tmp_path / "x.pcap", b"\xd4\xc3\xb2\xa1" + bytes(20))
    with pytest.raises(ValueError, match=r"x\.pcap needs config="):
        halvex.open(path)


def test_configuration_endpoint_and_the_defaults():
    """Where a configuration receives, read from the configuration itself; the package's
    default sensor endpoint is that of a default configuration."""
    assert halvex.Endpoint.of_config(halvex_api.PeltraConfig()) == _endpoint.SENSOR_STREAM
    config = halvex_api.PeltraConfig()
    config.set_bind_addr("0.0.0.0:47001")
    config.set_group_addr("239.1.2.3")
    config.set_interface_addr("127.0.0.1")
    assert halvex.Endpoint.of_config(config) == halvex.Endpoint("239.1.2.3", 47001, "127.0.0.1")
    overridden = halvex.Endpoint.of_config(_sources.sensor_config(config, group="239.9.9.9", port=47002))
    assert overridden == halvex.Endpoint("239.9.9.9", 47002, "127.0.0.1")
    config.set_bind_addr("no port")
    with pytest.raises(ValueError, match='bind address "no port"'):
        halvex.Endpoint.of_config(config)


def test_the_former_name_of_ramps_per_frame_still_works_with_a_warning():
    with pytest.warns(DeprecationWarning, match="ramps_per_frame"), pytest.raises(FileNotFoundError):
        halvex.open(config="/nonexistent/sensor.json", peaks_per_frame=RAMPS_PER_FRAME)


# --- live streams --------------------------------------------------------------------------------


class Simulator:
    """A simulator process; its closing summary line is kept in `summary`."""

    def __init__(self, *argv):
        self.proc = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE, text=True)
        self.summary = ""

    def wait(self, timeout=30):
        out, _ = self.proc.communicate(timeout=timeout)
        self.summary = out
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.wait()


def sensor_sim(group, port, *extra):
    return Simulator(SENSOR_SIM, "--group", f"{group}:{port}", "--ramps-per-frame", RAMPS_PER_FRAME, *extra)


def live(group, port, **kwargs):
    return halvex.open(group=group, port=port, interface="127.0.0.1", ramps_per_frame=RAMPS_PER_FRAME, **kwargs)


@needs_network
def test_live_sensor_next_times_out_then_gives_frames_equal_to_their_recording(tmp_path):
    with live("224.0.0.211", 47811) as source:
        assert isinstance(source, halvex.SensorSource) and source.kind == "sensor"
        assert source.endpoint == halvex.Endpoint("224.0.0.211", 47811, "127.0.0.1")
        started = time.monotonic()
        assert source.next(timeout=0.3) is None
        assert 0.25 < time.monotonic() - started < 2.0
        frames = []
        with sensor_sim("224.0.0.211", 47811, "--frames", 12):
            while len(frames) < 4:
                frame = source.next(timeout=10)
                assert frame is not None, "no frame from the simulator"
                frames.append(frame)
        assert all(f.n_valid > 1000 for f in frames)
        assert source.stats.frames_read == 4
    path = record(tmp_path / "live.hlvx", [f.raw for f in frames])
    with halvex.open(path, filter_points=False) as recording:
        assert_same_frames(list(recording), frames)


@needs_network
def test_counters_match_injected_loss_duplicates_and_garbage():
    # latest_only: the frames not taken are counted as replaced
    with live("224.0.0.212", 47812, latest_only=True) as source:
        sim = sensor_sim("224.0.0.212", 47812, "--frames", 30, "--loss", 0.02, "--duplicates", 0.03,
                         "--garbage", 0.02, "--seed", 7)
        sim.wait(timeout=60)
        m = re.search(r"sent (\d+) datagrams \((\d+) DSP, (\d+) heartbeats, (\d+) duplicates, (\d+) garbage\), "
                      r"(\d+) lost", sim.summary)
        assert m, sim.summary
        sent, _, _, duplicated, garbage, lost = map(int, m.groups())
        time.sleep(0.5)  # let the receiver drain its socket
        assert source.next(timeout=1.0) is not None
        stats = source.stats
    assert stats.duplicated == duplicated
    # a loss right at the end of the stream is invisible: no later sequence ID shows it
    assert lost - 2 <= stats.lost <= lost, (stats, lost)
    # random bytes that happen to start like an ignored packet type are not counted
    assert 0.9 * garbage <= stats.garbage <= garbage, (stats, garbage)
    # the first datagram of each kind only starts its sequence
    assert sent - (garbage - stats.garbage) - 2 <= stats.datagrams <= sent, (stats, sent)
    assert stats.frames_read == 1 and stats.frames_replaced >= 20


@needs_network
def test_silence_is_explained_once(monkeypatch, caplog):
    monkeypatch.setattr(_sources, "SILENCE_WARNING_S", 0.3)
    with caplog.at_level(logging.WARNING, logger="halvex"), live("224.0.0.213", 47813) as source:
        assert source.next(timeout=0.8) is None
        assert source.next(timeout=0.4) is None
    messages = [r.getMessage() for r in caplog.records if r.name == "halvex"]
    assert len(messages) == 1, messages
    assert re.search(r"no datagram received .* group 224\.0\.0\.213, bind address 0\.0\.0\.0:47813, "
                     r"interface 127\.0\.0\.1: .*interface.*group.*port.*firewall", messages[0])


@needs_network
def test_live_point_stream():
    with halvex.open(points=True, group="224.0.0.214", port=47814, interface="127.0.0.1") as source:
        assert source.kind == "points" and source.next(timeout=0.2) is None
        assert source.endpoint == halvex.Endpoint("224.0.0.214", 47814, "127.0.0.1")
        with Simulator(POINTS_SIM, "--group", "224.0.0.214", "--port", 47814, "--frames", 6, "--range", 7.5,
                       "--quiet"):
            frames = [source.next(timeout=10) for _ in range(2)]
    assert all(f is not None for f in frames)
    ranges = frames[0].to_numpy(valid_only=True)["range"]
    assert ranges.size > 100
    # the wall about 7.5 m away that was asked for (not the simulator's default 10 m)
    assert abs(np.median(ranges) - 7.5) < 0.1 and np.all(np.abs(ranges - 7.5) < 0.5)
    assert source.stats.frames_read == 2 and source.stats.datagrams > 0


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"points": True, "group": "224.0.0.300", "port": 47815}, r"point stream \(group 224\.0\.0\.300, .*: invalid"),
        ({"group": "224.0.0.300", "port": 47815}, r"sensor stream \(group 224\.0\.0\.300, .*: invalid"),
        ({"group": "224.0.0.215", "port": 47815, "interface": "10.9.9.9"}, r"interface 10\.9\.9\.9\): "),
    ],
)
def test_bad_addresses_are_errors_naming_them(kwargs, match):
    if not IN_NETNS:
        pytest.skip("opens multicast sockets")
    with pytest.raises(OSError, match=match):
        halvex.open(**kwargs)


@needs_network
def test_capture_gives_the_frames_the_live_client_saw(tmp_path):
    """tcpdump records the simulator's stream while the live client turns it into
    frames; the capture processed offline gives the same frames."""
    tcpdump = shutil.which("tcpdump")
    if tcpdump is None:
        pytest.skip("tcpdump is not installed")
    pcap = tmp_path / "stream.pcap"
    dump = subprocess.Popen([tcpdump, "-i", "lo", "-U", "-w", str(pcap), "udp", "port", "47816"],
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        with live("224.0.0.216", 47816) as source:
            sensor_sim("224.0.0.216", 47816, "--frames", 8, "--speed", 0.5).wait(timeout=60)
            live_frames = []
            while (frame := source.next(timeout=1.0)) is not None:
                live_frames.append(frame)
    finally:
        time.sleep(0.5)
        dump.send_signal(signal.SIGTERM)
        dump.wait(timeout=10)
    config = halvex_api.PeltraConfig()
    config.set_group_addr("224.0.0.216")
    config.set_bind_addr("0.0.0.0:47816")
    # the same one setting as the live client, so the last frame is complete in both
    with halvex.open(pcap, config=config, ramps_per_frame=RAMPS_PER_FRAME) as capture:
        assert capture.kind == "capture"
        offline = {f.index: f for f in capture}
        stats = capture.stats
    assert stats.frames_read == len(offline) and stats.lost == 0 and stats.duplicated == 0
    assert stats.datagrams >= len(offline) * RAMPS_PER_FRAME
    assert live_frames and all(f.index in offline for f in live_frames)
    for f in live_frames:
        np.testing.assert_array_equal(offline[f.index].to_numpy(), f.to_numpy())
