"""Raw captures from Python (halvex._native): a capture of the simulator's
stream, read back, processed offline into HalvexFrame objects and replayed
into a second capture; errors as exceptions."""
import os
import pathlib
import subprocess

import pytest

import halvex_api
from halvex_api import PeltraConfig

native = pytest.importorskip("halvex._native")

REPO = pathlib.Path(__file__).resolve().parents[2]
SIMULATOR = pathlib.Path(os.environ.get("HALVEX_SIMULATOR", REPO / "build" / "tools" / "peltra_simulator"))
IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_network = pytest.mark.skipif(
    not (IN_NETNS and SIMULATOR.exists()), reason="needs the private network namespace and the simulator"
)
RAMPS = 1024


def config_for(group, port):
    config = PeltraConfig()
    config.set_bind_addr(f"0.0.0.0:{port}")
    config.set_group_addr(group)
    config.set_interface_addr("127.0.0.1")
    config.set_peaks_per_frame(RAMPS)
    return config


def wait_for(capture, datagrams):
    for _ in range(500):
        if capture.status()["datagrams"] >= datagrams:
            return
        capture.wait(0.01)


@needs_network
def test_capture_read_process_and_replay(tmp_path):
    first = native.Capture("0.0.0.0:47040", "239.255.72.1", "127.0.0.1", str(tmp_path / "sim.pcap"))
    with first:
        subprocess.run([str(SIMULATOR), "--group", "239.255.72.1:47040", "--ramps-per-frame", str(RAMPS),
                        "--frames", "6"], check=True, stdout=subprocess.DEVNULL)
        wait_for(first, 6 * RAMPS)
        running = first.status()
    assert running["running"] and running["end_reason"] is None
    status = first.status()
    assert status["end_reason"] == "stopped" and not status["failed"]
    assert status["datagrams"] >= 6 * RAMPS and status["sequence_gaps"] == 0
    assert status["current_file"] == str(tmp_path / "sim.pcap")

    reader = native.CaptureReader(status["current_file"], group="239.255.72.1", port=47040)
    datagrams = list(reader)
    assert len(datagrams) == status["datagrams"]
    _time_ns, _payload, source, destination = datagrams[0]
    assert destination == ("239.255.72.1", 47040) and source[0] == "127.0.0.1"
    assert {len(d[1]) for d in datagrams} == {160, 277}
    # Receive times follow arrival order, except that the kernel may hand over two datagrams
    # stamped on different cores in either order: a step back is at most a few milliseconds.
    assert datagrams[-1][0] > datagrams[0][0]
    assert all(b[0] - a[0] > -10_000_000 for a, b in zip(datagrams, datagrams[1:]))
    assert reader.counts()["datagrams"] == len(datagrams) and reader.link_type == "RAW"

    frames = list(native.OfflineProcessor(status["current_file"], config_for("239.255.72.1", 47040)))
    assert len(frames) >= 4
    assert all(isinstance(f, halvex_api.HalvexFrame) for f in frames)
    assert all(f.n_points > 1000 for f in frames)
    again = list(native.OfflineProcessor(status["current_file"], config_for("239.255.72.1", 47040)))
    assert [(f.frame_index, f.n_points) for f in again] == [(f.frame_index, f.n_points) for f in frames]
    assert all((a.xyzv() == b.xyzv()).all() for a, b in zip(again, frames))

    # Replayed as fast as possible into a second capture: the same payloads in the same order.
    second = native.Capture("0.0.0.0:47041", "239.255.72.2", "127.0.0.1", str(tmp_path / "replayed.pcap"))
    with second:
        stats = native.replay(status["current_file"], "239.255.72.2:47041", speed=0)
        wait_for(second, len(datagrams))
    assert stats["datagrams"] == len(datagrams) and stats["send_errors"] == 0 and stats["loops"] == 1
    replayed = [d[1] for d in native.CaptureReader(str(tmp_path / "replayed.pcap"))]
    assert replayed == [d[1] for d in datagrams]


def test_limits_end_the_capture_with_their_reason(tmp_path):
    capture = native.Capture("127.0.0.1:0", "224.0.0.1", "127.0.0.1", str(tmp_path / "quiet.pcap"),
                             max_total_duration=1)
    capture.start()
    assert capture.wait(5.0)
    assert capture.status()["end_reason"] == "duration limit reached"
    capture.stop()


@pytest.mark.parametrize("kwargs, error, text", [
    ({"output_path": "x.hlvx"}, ValueError, 'Capture output path "x.hlvx" must end in .pcap'),
    ({"output_path": "x.pcap", "size_per_file": 10}, ValueError, "size_per_file must be at least 1.0 MB"),
    ({"output_path": "x.pcap", "max_total_datagrams": 0}, ValueError, "max_total_datagrams must be greater than 0"),
])
def test_bad_capture_configurations(kwargs, error, text):
    with pytest.raises(error, match=text):
        native.Capture("0.0.0.0:5678", "224.0.0.1", **kwargs)


def test_unreadable_and_damaged_files(tmp_path):
    with pytest.raises(IOError, match="No such file or directory"):
        native.CaptureReader(str(tmp_path / "missing.pcap"))
    (tmp_path / "gif.pcap").write_bytes(b"GIF89a" + bytes(100))
    with pytest.raises(IOError, match="unknown file format"):
        native.CaptureReader(str(tmp_path / "gif.pcap"))
    with pytest.raises(IOError, match="it is empty"):
        (tmp_path / "empty.pcap").write_bytes(b"")
        native.OfflineProcessor(str(tmp_path / "empty.pcap"), PeltraConfig())
    with pytest.raises(ValueError, match="Invalid group address"):
        native.CaptureReader(str(tmp_path / "gif.pcap"), group="not-an-address")
    with pytest.raises(ValueError, match="Replay speed must be 0"):
        native.replay(str(tmp_path / "gif.pcap"), "224.0.0.1:5678", speed=-2)
