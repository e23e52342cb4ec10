"""The Dask example (examples/dask_process.py) on a local Dask cluster: two
captures of the simulator, recorded in the private network namespace, become
recordings whose frames equal processing each capture on its own; a bad
folder or a damaged capture fails naming the cause and leaves no recording."""
import importlib.util
import json
import os
import pathlib
import re

import numpy as np
import pytest

import halvex
import halvex_api

native = pytest.importorskip("halvex._native")
distributed = pytest.importorskip("distributed")

REPO = pathlib.Path(__file__).resolve().parents[2]
IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
GROUP, PORT, RAMPS = "239.255.72.9", 47090, 1024


def load_example():
    found = importlib.util.spec_from_file_location("dask_process", REPO / "examples" / "dask_process.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(processes=False, n_workers=2, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def config_path(tmp_path):
    path = tmp_path / "sensor.json"
    path.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"0.0.0.0:{PORT}", "group_addr": GROUP,
                                   "interface_addr": "127.0.0.1"}},
        "dsp": {"peaks_per_frame": RAMPS},
    }))
    return path


def record_capture(path, frames, seed, noise):
    """The simulator's stream, captured: returns once every sent datagram is in the file."""
    with native.Capture(f"0.0.0.0:{PORT}", GROUP, "127.0.0.1", str(path)) as capture:
        sent = native.simulate_sensor(group=GROUP, port=PORT, interface="127.0.0.1", ramps_per_frame=RAMPS,
                                      frames=frames, seed=seed, noise=noise)
        for _ in range(500):
            if capture.status()["datagrams"] >= sent["datagrams_sent"]:
                break
            capture.wait(0.01)
    assert capture.status()["datagrams"] == sent["datagrams_sent"]


def frame_contents(frames):
    return [(f.frame_index, native.frame_points(f)) for f in frames]


def assert_same_frames(actual, expected):
    assert [i for i, _ in actual] == [i for i, _ in expected]
    for (_, a), (_, b) in zip(actual, expected):
        np.testing.assert_array_equal(a, b)


@pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
def test_folder_on_a_cluster_equals_one_capture_at_a_time(tmp_path, client, config_path):
    captures = tmp_path / "captures"
    captures.mkdir()
    record_capture(captures / "a.pcap", frames=6, seed=1, noise=0.0)
    record_capture(captures / "b.pcap", frames=5, seed=7, noise=0.02)
    (captures / "notes.txt").write_text("not a capture")

    results = load_example().process_folder(client, str(captures), str(config_path), str(tmp_path / "out"))

    config = halvex_api.PeltraConfig.from_json(str(config_path))
    assert [pathlib.Path(r["capture"]).name for r in results] == ["a.pcap", "b.pcap"]
    assert sorted(os.listdir(tmp_path / "out")) == ["a.hlvx", "b.hlvx"]
    seen = []
    for result in results:
        alone = frame_contents(native.OfflineProcessor(result["capture"], config))
        with halvex.open(result["output"], filter_points=False) as recording:
            recorded = frame_contents(frame.raw for frame in recording)
        assert len(alone) >= 3
        assert_same_frames(recorded, alone)
        assert result["frames"] == len(alone)
        assert result["points"] == sum(len(points) for _, points in alone)
        seen.append(alone)
    # Different scenes in, different frames out: the tasks did not swap or share captures.
    assert any(len(a[1]) != len(b[1]) or (a[1] != b[1]).any() for a, b in zip(*seen))


CAPTURE_HEADER = b"\xd4\xc3\xb2\xa1\x02\x00\x04\x00" + bytes(8) + b"\xff\xff\x00\x00\x65\x00\x00\x00"


@pytest.mark.parametrize("files, config, error, text", [
    ({}, None, FileNotFoundError, "no captures (.pcap, .pcapng) in"),
    ({"notes.txt": b"x"}, None, FileNotFoundError, "no captures (.pcap, .pcapng) in"),
    ({"cut.pcap": b"\xd4\xc3\xb2\xa1" + bytes(10)}, None, OSError, "cut.pcap"),
    ({"gif.pcap": b"GIF89a" + bytes(100)}, None, OSError, "unknown file format"),
    ({"ok.pcap": CAPTURE_HEADER}, "{", ValueError, "Failed to parse config file"),
    ({"ok.pcap": CAPTURE_HEADER}, '{"dsp": {"peaks": 1}}', ValueError, "sensor.json"),
])
def test_bad_input_fails_naming_the_cause(tmp_path, client, config_path, files, config, error, text):
    captures = tmp_path / "captures"
    captures.mkdir()
    for name, content in files.items():
        (captures / name).write_bytes(content)
    if config is not None:
        config_path.write_text(config)
    with pytest.raises(error, match=re.escape(text)):
        load_example().process_folder(client, str(captures), str(config_path), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []
