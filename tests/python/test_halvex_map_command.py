"""halvex map, halvex view of a map, and odometry in ROS 2 files, on recordings of simulated
drives: the files read back by independent readers (Open3D, numpy, rosbags, mcap with its ROS 2
decoder), the summary's counts for bad input (one frame, gaps, frames without enough valid
points), and the errors said before any work, with nothing left behind."""

import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _native

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]
SPEED = 8.0  # m/s, straight ahead


def halvex_cmd(*args, timeout=300):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def record(path, frames):
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for raw in frames:
            recorder.record_frame(raw)
    return path


def drive(count, skip=()):
    """Raw frames of a drive down the street; the frames at positions in `skip` are left out."""
    sim = _native.SimulatedDrive(scene="street", ego_velocity=(SPEED, 0.0, 0.0), velocity_noise=0.02)
    for position in range(count):
        raw, _ = sim.next()
        if position not in skip:
            yield raw


def sparse(index, time_ns):
    """A frame of 4 points: nothing odometry or a map can use."""
    return halvex_api.create_test_frame(frame_index=index, timestamp_seconds=time_ns // 10**9,
                                        timestamp_nanoseconds=time_ns % 10**9, elevations=2, azimuths=2)


@pytest.fixture(scope="module")
def street(tmp_path_factory):
    return record(tmp_path_factory.mktemp("street") / "street.hlvx", drive(12))


def test_map_and_trajectories_of_a_drive(street, tmp_path):
    import open3d as o3d

    result = halvex_cmd("map", street, "-o", tmp_path / "map.ply", "--trajectory", tmp_path / "traj.txt")
    assert result.returncode == 0, result.stderr
    assert "12 frames" in result.stdout and "map:" in result.stdout and "path length:" in result.stdout
    cloud = o3d.t.io.read_point_cloud(str(tmp_path / "map.ply"))
    xyz = cloud.point.positions.numpy()
    assert len(xyz) > 1000 and (cloud.point["count"].numpy() >= 1).all()
    # One point a voxel of 0.1 m (a centroid on a voxel's edge may round into its neighbour in float32).
    cells = len(np.unique(np.floor(xyz / 0.1).astype(np.int64), axis=0))
    assert cells > 0.999 * len(xyz), (cells, len(xyz))

    tum = np.loadtxt(tmp_path / "traj.txt")
    assert tum.shape == (12, 8)
    times = tum[:, 0]
    with halvex.open(street) as source:
        frame_times = [f.time_ns for f in source]
    np.testing.assert_allclose(times, np.array(frame_times) / 1e9, atol=1e-6)
    travelled = np.linalg.norm(tum[-1, 1:4] - tum[0, 1:4])
    elapsed = times[-1] - times[0]
    assert abs(travelled - SPEED * elapsed) < 0.05 * SPEED * elapsed, (travelled, SPEED * elapsed)
    reported = float(result.stdout.split("path length: ")[1].split(" m")[0])
    assert abs(reported - travelled) < 0.05 * travelled

    kitti_path = tmp_path / "traj.kitti"
    result = halvex_cmd("map", street, "-o", tmp_path / "map.pcd", "--trajectory", kitti_path,
                        "--trajectory-format", "kitti", "--voxel-size", "0.5", "-q")
    assert result.returncode == 0, result.stderr
    kitti = np.loadtxt(kitti_path).reshape(-1, 3, 4)
    assert kitti.shape == (12, 3, 4)
    np.testing.assert_allclose(kitti[:, :, 3], tum[:, 1:4], atol=1e-5)
    for rotation in kitti[:, :, :3]:
        np.testing.assert_allclose(rotation @ rotation.T, np.eye(3), atol=1e-6)
    coarse = o3d.t.io.read_point_cloud(str(tmp_path / "map.pcd")).point.positions.numpy()
    assert 0 < len(coarse) < len(xyz) / 4

    # The view: the map from above with the trajectory drawn in red over it.
    from PIL import Image

    result = halvex_cmd("view", tmp_path / "map.ply", "--trajectory", tmp_path / "traj.txt", "-o",
                        tmp_path / "map.png")
    assert result.returncode == 0, result.stderr
    picture = np.asarray(Image.open(tmp_path / "map.png").convert("RGB")).astype(int)
    assert (np.abs(picture - [0xD6, 0x27, 0x28]).sum(axis=2) < 30).sum() > 100
    assert (picture.std(axis=(0, 1)) > 10).all()


def test_one_frame_gaps_and_frames_without_points_are_reported(tmp_path):
    """A drive with frames lost (an index gap), frames of 4 points, and a source of one frame:
    the summary says so; a run without any usable point writes nothing."""
    frames = list(drive(14, skip={5, 6, 7}))  # 11 frames: 3 lost after the fifth
    seventh = halvex.Frame(frames[7])
    bad = [*frames[:7], sparse(seventh.index, seventh.time_ns), *frames[8:]]
    path = record(tmp_path / "bad.hlvx", bad)
    result = halvex_cmd("map", path, "-o", tmp_path / "bad.ply", "--trajectory", tmp_path / "bad.txt")
    assert result.returncode == 0, result.stderr
    summary = result.stdout
    indices = [halvex.Frame(f).index for f in bad]
    missing = sum(b - a - 1 for a, b in zip(indices, indices[1:]) if b > a + 1)
    assert missing >= 3 and f"({missing} frames missing)" in summary, summary
    assert summary.startswith("11 frames, 11 poses"), summary
    assert "1 without static points, left out of the map" in summary, summary
    # Poses continue over the gap and the empty frame: one a frame, still moving ahead.
    tum = np.loadtxt(tmp_path / "bad.txt")
    assert tum.shape == (11, 8) and (np.diff(tum[:, 1]) > 0).all(), tum[:, 1]
    assert (tmp_path / "bad.ply").exists()

    one = record(tmp_path / "one.hlvx", drive(1))
    result = halvex_cmd("map", one, "-o", tmp_path / "one.ply", "--trajectory", tmp_path / "one.txt")
    assert result.returncode == 0, result.stderr
    assert "one frame only" in result.stdout and "path length: 0.00 m" in result.stdout
    assert np.loadtxt(tmp_path / "one.txt").shape == (8,)

    empty = record(tmp_path / "empty.hlvx", [sparse(i, 1_750_000_000_000_000_000 + i * 100_000_000)
                                             for i in range(3)])
    result = halvex_cmd("map", empty, "-o", tmp_path / "empty.ply", "--trajectory", tmp_path / "empty.txt")
    assert result.returncode == 1, result.stderr
    assert "no map written" in result.stderr or "nothing written" in result.stderr, result.stderr
    assert "3 no-points: fewer than 100 valid static points" in result.stderr, result.stderr
    assert not (tmp_path / "empty.ply").exists() and not (tmp_path / "empty.txt").exists()
    assert not [p for p in os.listdir(tmp_path) if ".part" in p]


def test_bad_options_are_said_before_any_work(street, tmp_path):
    fifo = tmp_path / "fifo.ply"
    os.mkfifo(fifo)
    (tmp_path / "file").write_text("")
    rig_file = tmp_path / "rig.json"  # a rig file given where a sensor configuration goes
    rig_file.write_text('{"sensors": [{"name": "front", "config": {}}]}')
    cases = [
        ([street, "-o", tmp_path / "map.xyz"], "cannot tell the map format of .*map.xyz"),
        ([street, "-o", tmp_path / "file" / "map.ply"], "directory .*file does not exist"),
        ([tmp_path / "missing.hlvx", "-o", tmp_path / "m.ply"], "no such source: .*missing.hlvx"),
        ([street, "-o", fifo], "fifo.ply: it is a FIFO"),
        ([street, "-o", tmp_path / "m.ply", "--trajectory", tmp_path / "m.ply"], "both be"),
        ([street, "-o", tmp_path / "m.ply", "--duration", "2"], "--duration is for live streams"),
        ([street, "-o", tmp_path / "m.ply", "--group", "224.0.0.5"], "are for live streams"),
        ([street, "-o", tmp_path / "m.ply", "--trajectory-format", "kitti"], "kitti needs --trajectory FILE"),
        ([street, "-o", tmp_path / "m.ply", "--ramps-per-frame", "64"], "ramps_per_frame is for captures"),
        ([rig_file, "-o", tmp_path / "m.ply"], "rig.json is a rig file, not a sensor configuration"),
    ]
    import re

    for args, message in cases:
        result = halvex_cmd("map", *args, timeout=60)
        assert result.returncode == 1, (args, result.stderr)
        assert re.search(message, result.stderr), (message, result.stderr)
    result = halvex_cmd("map", street, "-o", tmp_path / "m.ply", "--voxel-size", "0", timeout=60)
    assert result.returncode == 2 and "--voxel-size" in result.stderr
    for args, message in [
        ([street, "--trajectory", tmp_path / "t.txt", "-o", tmp_path / "v.png"], "drawn on a map"),
        ([tmp_path / "missing.ply", "-o", tmp_path / "v.png"], "no such map file"),
        ([street, "--color", "density", "-o", tmp_path / "v.png"], "density colours a map"),
    ]:
        result = halvex_cmd("view", *args, timeout=60)
        assert result.returncode == 1 and message in result.stderr, result.stderr
    assert sorted(os.listdir(tmp_path)) == ["fifo.ply", "file", "rig.json"]


def read_odometry_with_rosbags(path):
    from rosbags.highlevel import AnyReader
    from rosbags.typesys import Stores, get_typestore

    out = {}
    with AnyReader([pathlib.Path(path)], default_typestore=get_typestore(Stores.ROS2_HUMBLE)) as reader:
        for connection, stamp, raw in reader.messages():
            out.setdefault(connection.topic, []).append((connection.msgtype, stamp,
                                                         reader.deserialize(raw, connection.msgtype)))
    return out


def rotation_of(q):
    x, y, z, w = q.x, q.y, q.z, q.w
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


@pytest.mark.parametrize("fmt", ["mcap", "rosbag2"])
def test_odometry_in_ros_files_read_by_rosbags_and_mcap(street, tmp_path, fmt):
    out = tmp_path / ("street.mcap" if fmt == "mcap" else "bag")
    result = halvex_cmd("export", street, "-o", out, "--format", fmt, "--odometry", "--frame-id", "lidar",
                        "--valid-only")
    assert result.returncode == 0, result.stderr
    with halvex.open(street) as source:
        frame_times = [f.time_ns for f in source]
    topics = read_odometry_with_rosbags(out)
    assert sorted(topics) == ["/halvex/odometry", "/halvex/points", "/tf"]
    odometry = topics["/halvex/odometry"]
    assert [t for _, t, _ in odometry] == frame_times
    positions = []
    for (msgtype, stamp, message), (_, _, tf) in zip(odometry, topics["/tf"]):
        assert msgtype == "nav_msgs/msg/Odometry"
        assert message.header.frame_id == "map" and message.child_frame_id == "lidar"
        assert message.header.stamp.sec * 10**9 + message.header.stamp.nanosec == stamp
        p, q = message.pose.pose.position, message.pose.pose.orientation
        assert abs(math.hypot(q.x, q.y, q.z, q.w) - 1) < 1e-9
        covariance = np.asarray(message.pose.covariance).reshape(6, 6)
        assert np.allclose(covariance, covariance.T) and (np.diag(covariance) >= 0).all()
        (transform,) = tf.transforms
        assert transform.header.frame_id == "map" and transform.child_frame_id == "lidar"
        assert (transform.transform.translation.x, transform.transform.rotation.w) == (p.x, q.w)
        positions.append((p.x, p.y, p.z))
    # The twist: the Doppler velocity, in the sensor's axes, straight ahead.
    for _, _, message in odometry[1:]:
        v = message.twist.twist.linear
        assert abs(v.x - SPEED) < 0.1 and abs(v.y) < 0.1 and abs(v.z) < 0.1, v
        assert 0 < message.twist.covariance[0] < 0.01
    assert abs(positions[-1][0] - SPEED * (frame_times[-1] - frame_times[0]) / 1e9) < 0.5

    if fmt == "mcap":
        from mcap.reader import make_reader
        from mcap_ros2.decoder import DecoderFactory

        with open(out, "rb") as f:
            decoded = [(c.topic, m.log_time, d) for _, c, m, d in
                       make_reader(f, decoder_factories=[DecoderFactory()]).iter_decoded_messages(
                           topics=["/halvex/odometry"])]
        assert [t for _, t, _ in decoded] == frame_times
        last = decoded[-1][2]
        assert (last.pose.pose.position.x, last.child_frame_id) == (positions[-1][0], "lidar")
        np.testing.assert_allclose(rotation_of(last.pose.pose.orientation) @ rotation_of(
            last.pose.pose.orientation).T, np.eye(3), atol=1e-9)


def test_odometry_goes_only_into_ros_files(street, tmp_path):
    result = halvex_cmd("export", street, "-o", tmp_path / "s.ply", "--odometry", timeout=60)
    assert result.returncode == 1 and "--odometry adds poses to a ROS 2 file" in result.stderr
    with pytest.raises(ValueError, match="ROS 2 files"):
        halvex.export([], tmp_path / "s.ply", odometry=True)
    with pytest.raises(ValueError, match="the odometry's world frame"):
        halvex.export([], tmp_path / "s.mcap", odometry=True, frame_id="map")
    assert not os.listdir(tmp_path)


@pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
def test_live_stream_mapped_until_stopped(tmp_path, children):
    """A live map ends on SIGTERM as on its duration: the files of the frames so far."""
    live = ["--group", "224.0.0.223", "--port", "47824", "--ramps-per-frame", "2048"]
    mapper = children.start([*COMMAND, "map", *live, "--interface", "127.0.0.1", "-o", tmp_path / "live.ply",
                             "--trajectory", tmp_path / "live.txt"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    assert mapper.stderr.readline().startswith("mapping sensor frames")
    sim = children.run([*COMMAND, "simulate", *live, "--frames", "20", "--speed", "0.5", "--scene", "street",
                        "--ego-velocity", "6,0,0", "--loop", "0"], timeout=60)
    assert sim.returncode == 0, sim.stderr
    mapper.send_signal(signal.SIGTERM)
    out, err = mapper.communicate(timeout=60)
    assert mapper.returncode == 0, err
    assert "map:" in out and (tmp_path / "live.ply").exists()
    assert 10 <= len(np.loadtxt(tmp_path / "live.txt")) <= 20
