"""ROS 2 files of frames read back by independent readers: the mcap reader with its
ROS 2 decoder and rosbags' AnyReader give each frame's stamp, field list,
datatypes and points; the bag directory's metadata through rosbags; the command;
flat memory over a long recording; and the errors, with nothing left behind."""

import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory
from rosbags.highlevel import AnyReader
from rosbags.rosbag2 import Reader as BagReader

import halvex
import halvex_api
from halvex import _rerun, _ros

# The layout users read about in the README; written out here, not taken from the code.
LAYOUT = [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("intensity", 12, 7), ("velocity", 16, 7), ("snr", 20, 7),
          ("range", 24, 7), ("t", 28, 6), ("ring", 32, 4)]
DROP_REASON = ("drop_reason", 34, 2)
MOVING = ("moving", 35, 2)
NUMPY_OF_DATATYPE = {2: "u1", 4: "<u2", 6: "<u4", 7: "<f4"}
SOURCE_FIELD = {"intensity": "reflectance"}


def frame(index, **kwargs):
    kwargs.setdefault("elevations", 8)
    kwargs.setdefault("azimuths", 30)
    return halvex.Frame(halvex_api.create_test_frame(
        frame_index=index, timestamp_seconds=1_700_000_000 + index // 10,
        timestamp_nanoseconds=(index % 10) * 100_000_000 + 1234, **kwargs))


def points_of(message):
    """The message's points, typed from its own field list."""
    names = [f.name for f in message.fields]
    dtype = np.dtype({"names": names, "formats": [NUMPY_OF_DATATYPE[f.datatype] for f in message.fields],
                      "offsets": [f.offset for f in message.fields], "itemsize": message.point_step})
    data = np.frombuffer(bytes(message.data), dtype=dtype)
    assert len(data) == message.width * message.height
    return data


def check_cloud(message, f, valid_only, frame_id, layout, moving=None):
    stamp = message.header.stamp
    assert stamp.sec * 1_000_000_000 + stamp.nanosec == f.time_ns
    assert message.header.frame_id == frame_id
    assert [(p.name, p.offset, p.datatype, p.count) for p in message.fields] == [(*e, 1) for e in layout]
    assert message.point_step == 36 and message.row_step == 36 * message.width and message.height == 1
    assert not message.is_bigendian
    expected = f.to_numpy(valid_only=valid_only)
    assert message.is_dense == bool(valid_only or f.n_valid == f.n_points)
    points = points_of(message)
    for name, _, _ in layout:
        if name == "moving":
            np.testing.assert_array_equal(points[name], moving.astype(np.uint8))
        else:
            np.testing.assert_array_equal(points[name], expected[SOURCE_FIELD.get(name, name)], err_msg=name)


def moving_of(f):
    return np.abs(f.to_numpy()["velocity"]) > 0.5


@pytest.fixture
def with_motion(monkeypatch):
    """Motion estimation attached through the export's hook (as once halvex.estimate_motion exists)."""
    monkeypatch.setattr(_ros, "motion_hook", lambda: lambda f: _ros.Motion((1.5, -0.25, 0.0), moving_of(f)))


@pytest.mark.parametrize("valid_only, motion", [(False, False), (True, False), (False, True)],
                         ids=["all points", "valid only", "with motion"])
def test_mcap_read_back_by_mcap_and_rosbags(tmp_path, request, valid_only, motion):
    if motion:
        request.getfixturevalue("with_motion")
    frames = [frame(i, drop_center=i % 2 == 0) for i in (3, 4, 7, 12)]
    path = tmp_path / "run.mcap"
    total = halvex.export(frames, path, valid_only=valid_only, frame_id="lidar_front", moving=motion)
    assert total == sum(f.n_valid if valid_only else f.n_points for f in frames)
    layout = LAYOUT + ([] if valid_only else [DROP_REASON]) + ([MOVING] if motion else [])
    topics = ["/halvex/points"] + (["/halvex/ego_velocity"] if motion else [])

    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        assert reader.get_header().profile == "ros2"
        channels = reader.get_summary().channels.values()
        assert sorted(c.topic for c in channels) == sorted(topics)
        assert {c.message_encoding for c in channels} == {"cdr"}
        points_channel = next(c for c in channels if c.topic == "/halvex/points")
        assert "negative = approaching" in points_channel.metadata["halvex.velocity"]
        decoded = list(reader.iter_decoded_messages())
    clouds = [(m, d) for s, c, m, d in decoded if c.topic == "/halvex/points"]
    assert len(clouds) == len(frames)
    for (message, cloud), f in zip(clouds, frames):
        assert message.log_time == f.time_ns
        check_cloud(cloud, f, valid_only, "lidar_front", layout, moving_of(f) if motion else None)
    if motion:
        twists = [d for s, c, m, d in decoded if c.topic == "/halvex/ego_velocity"]
        assert len(twists) == len(frames)
        for twist, f in zip(twists, frames):
            assert twist.header.stamp.sec * 10**9 + twist.header.stamp.nanosec == f.time_ns
            assert (twist.twist.linear.x, twist.twist.linear.y, twist.twist.linear.z) == (1.5, -0.25, 0.0)

    with AnyReader([path]) as reader:
        connection = next(c for c in reader.connections if c.topic == "/halvex/points")
        assert connection.msgtype == "sensor_msgs/msg/PointCloud2"
        clouds = [reader.deserialize(raw, c.msgtype) for c, _, raw in reader.messages(connections=[connection])]
    assert len(clouds) == len(frames)
    for cloud, f in zip(clouds, frames):
        check_cloud(cloud, f, valid_only, "lidar_front", layout, moving_of(f) if motion else None)
    assert sorted(os.listdir(tmp_path)) == ["run.mcap"]


def test_every_field_lands_in_its_place():
    """Distinct values in every field (test frames repeat values across fields), and a
    point timed before its frame: the stamp moves back to it, every time stays exact."""
    rng = np.random.default_rng(7)
    points = np.zeros(500, halvex.POINT_DTYPE)
    for name in halvex.POINT_FIELDS:
        kind = points.dtype.fields[name][0]
        points[name] = rng.uniform(-50, 50, 500) if kind.kind == "f" else rng.integers(0, 200, 500)
    points["t"] = rng.integers(0, 60_000_000, 500)
    points["t"][17] = -15_000
    frame_ns = 1_700_000_000_123_456_789
    messages = _ros._Messages("halvex", valid_only=False, moving=False)
    stamp, data = messages.cloud(points, frame_ns)
    message = messages.typestore.deserialize_cdr(bytes(data), "sensor_msgs/msg/PointCloud2")
    earliest = int(points["t"].min())
    assert stamp == frame_ns + earliest < frame_ns
    assert message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec == stamp
    got = points_of(message)
    for name, _, _ in [*LAYOUT, DROP_REASON]:
        if name == "t":
            np.testing.assert_array_equal(got["t"].astype(np.int64) + stamp, points["t"].astype(np.int64) + frame_ns)
        else:
            np.testing.assert_array_equal(got[name], points[SOURCE_FIELD.get(name, name)], err_msg=name)
    assert not message.is_dense


def test_rosbag2_directory_read_by_rosbags(tmp_path):
    frames = [frame(i, drop_center=True) for i in range(5)]
    bag = tmp_path / "drive"
    assert halvex.export(frames, bag, format="rosbag2") == sum(f.n_points for f in frames)
    assert sorted(os.listdir(tmp_path)) == ["drive"]
    assert sorted(os.listdir(bag)) == ["drive.mcap", "metadata.yaml"]
    with BagReader(bag) as reader:
        assert reader.message_count == 5
        assert reader.start_time == frames[0].time_ns and reader.end_time == frames[-1].time_ns + 1
        assert [(c.topic, c.msgtype, c.msgcount) for c in reader.connections] == [
            ("/halvex/points", "sensor_msgs/msg/PointCloud2", 5)]
        assert "negative = approaching" in reader.storage.metadata.custom["halvex.velocity"]
    with AnyReader([bag]) as reader:
        clouds = [reader.deserialize(raw, c.msgtype) for c, _, raw in reader.messages()]
    for cloud, f in zip(clouds, frames):
        check_cloud(cloud, f, False, "halvex", [*LAYOUT, DROP_REASON])


def test_export_command_writes_both(tmp_path):
    recording = tmp_path / "run.hlvx"
    with halvex_api.HalvexRecorder(str(recording), timestamp_filename=False) as recorder:
        for i in range(4):
            recorder.record_frame(frame(i, drop_center=True).raw)
    command = [sys.executable, "-m", "halvex.cli", "export", str(recording)]
    for extra in (["-o", tmp_path / "run.mcap", "--frame-id", "lidar", "--valid-only"],
                  ["-o", tmp_path / "bag", "--format", "rosbag2", "--topic", "/front/points"]):
        result = subprocess.run([*command, *map(str, extra)], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
    with AnyReader([tmp_path / "run.mcap"]) as reader:
        clouds = [reader.deserialize(raw, c.msgtype) for c, _, raw in reader.messages()]
    assert [c.header.frame_id for c in clouds] == ["lidar"] * 4
    assert [c.width for c in clouds] == [frame(i, drop_center=True).n_valid for i in range(4)]
    with BagReader(tmp_path / "bag") as reader:
        assert [(c.topic, c.msgcount) for c in reader.connections] == [("/front/points", 4)]


def test_export_of_a_long_recording_streams_with_flat_memory(tmp_path):
    """2 and 20 minutes of 10 Hz frames: the peak does not grow with the length."""
    def recording(minutes):
        path = tmp_path / f"run{minutes}.hlvx"
        with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
            for i in range(minutes * 600):
                recorder.record_frame(halvex_api.create_test_frame(
                    frame_index=i, timestamp_seconds=1_700_000_000 + i // 10,
                    timestamp_nanoseconds=(i % 10) * 100_000_000, elevations=4, azimuths=25))
        return path

    recordings = {minutes: recording(minutes) for minutes in (2, 20)}
    halvex.export(frame(0), tmp_path / "warm.mcap")  # the libraries' one-time set-up is no part of the peak

    def peak(minutes, fmt):
        source = recordings[minutes]
        tracemalloc.start()
        with halvex.open(source, filter_points=False) as frames:
            halvex.export(frames, tmp_path / f"out{minutes}.{fmt}", format=fmt)
        _, top = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return top

    for fmt in ("mcap", "rosbag2"):
        short, long = peak(2, fmt), peak(20, fmt)
        # The MCAP summary keeps a few dozen bytes per 1 MiB chunk: 20 minutes of these frames fill ~4.
        assert long < short + 256 * 1024, (fmt, short, long)
    with AnyReader([tmp_path / "out20.mcap"]) as reader:
        assert reader.message_count == 12000


@pytest.mark.parametrize(
    "target, fmt, kwargs, error, match",
    [
        ("run.mcap", "ros1", {}, ValueError, r"unknown export format 'ros1'"),
        ("/proc/halvex-run.mcap", None, {}, OSError, r"cannot write /proc/halvex-run\.mcap"),
        ("/proc/halvex-bag", "rosbag2", {}, OSError, r"cannot write bag /proc/halvex-bag"),
        ("full", "rosbag2", {}, FileExistsError, r"full: it exists already"),
        ("run.mcap", None, {"topic": "points"}, ValueError, r"bad topic 'points'"),
        ("run.mcap", None, {"frame_id": ""}, ValueError, r"frame id must not be empty"),
    ],
    ids=["unknown format", "unwritable file", "unwritable bag", "bag over a directory", "topic", "frame id"],
)
def test_bad_output_leaves_nothing(tmp_path, target, fmt, kwargs, error, match):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "keep.txt").write_text("mine")
    path = target if target.startswith("/") else tmp_path / target
    with pytest.raises(error, match=match):
        halvex.export(frame(1), path, format=fmt, **kwargs)
    assert sorted(os.listdir(tmp_path)) == ["full"] and os.listdir(tmp_path / "full") == ["keep.txt"]
    assert not os.path.exists(str(path) + ".part")


@pytest.mark.parametrize("fmt", ["mcap", "rosbag2"])
def test_failure_midway_leaves_nothing(tmp_path, fmt):
    def frames():
        yield frame(1)
        raise RuntimeError("source broke")

    with pytest.raises(RuntimeError, match="source broke"):
        halvex.export(frames(), tmp_path / "out", format=fmt)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "module, extra, use",
    [
        ("rosbags.typesys", "ros", lambda d, rec: halvex.export(frame(1), d / "run.mcap")),
        ("mcap.writer", "ros", lambda d, rec: halvex.export(frame(1), d / "run.mcap")),
        ("foxglove", "foxglove", lambda d, rec: halvex.serve(rec, port=0, mcap=d / "live.mcap")),
        ("rerun", "rerun", lambda d, rec: _rerun.view(iter([frame(1)]), str(d / "run.rrd"))),
    ],
)
def test_a_missing_extra_is_named(tmp_path, monkeypatch, module, extra, use):
    recording = tmp_path / "run.hlvx"
    with halvex_api.HalvexRecorder(str(recording), timestamp_filename=False) as recorder:
        recorder.record_frame(frame(1).raw)
    out = tmp_path / "out"
    out.mkdir()
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=rf"pip install 'halvex_api\[{extra}\]'"):
        use(out, recording)
    assert os.listdir(out) == []
