"""The sensor's own motion from the halvex package and command, scored against the
simulator's ground truth: frames of simulated drives through the sensor client's own
pipeline (halvex._native.SimulatedDrive), each with what really happened."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _native

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]


def halvex_cmd(*args, timeout=120):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout)


def drive_frames(count, **drive):
    """(halvex.Frame, truth) pairs of a simulated drive, and the drive."""
    sim = _native.SimulatedDrive(**drive)
    out = []
    for _ in range(count):
        raw, truth = sim.next()
        out.append((halvex.Frame(raw), truth))
    return out, sim


def truth_rows(frame, truth):
    """For each row of frame.to_numpy(), the index of its ray in the truth's columns."""
    order = np.argsort(truth["point_index"])
    at = np.searchsorted(truth["point_index"], frame.to_numpy()["point_index"], sorter=order)
    rows = order[np.clip(at, 0, len(order) - 1)]
    assert np.array_equal(truth["point_index"][rows], frame.to_numpy()["point_index"])
    return rows


def velocity_at(truth, time_ns):
    dt = (time_ns - truth["time_ns"]) * 1e-9
    return np.array(truth["velocity"]) + np.array(truth["acceleration"]) * dt


# 2 cm/s of velocity noise in a street where a third of the points move (and about half with
# the lorry alongside): the velocity within 1 cm/s, the moving mask right on the points whose
# own motion shows in their radial velocity, the crossing cyclist's blind points apart.
@pytest.mark.parametrize("scene", ["street", "street-lorry"])
def test_velocity_and_moving_mask_against_truth(scene):
    pairs, _ = drive_frames(4, scene=scene, ego_velocity=(10.0, 0.0, 0.0), velocity_noise=0.02)
    for frame, truth in pairs:
        motion = halvex.estimate_motion(frame)
        assert not motion.degenerate, motion.reason
        error = np.linalg.norm(np.array(motion.velocity) - velocity_at(truth, motion.time_ns))
        assert error < 0.01, (motion, truth["velocity"])
        # It reports its own uncertainty, and the error is within a few of its sigmas.
        assert error < 5 * np.sqrt(np.trace(motion.covariance)) + 0.002
        points = frame.to_numpy()
        assert motion.moving.shape == (len(points),) and motion.moving.dtype == np.bool_
        assert not motion.moving[~frame.valid_mask].any()
        rows = truth_rows(frame, truth)
        moving_truth = truth["moving"][rows]
        assert moving_truth.mean() > (0.4 if scene == "street-lorry" else 0.25)
        visible = np.abs(truth["object_radial_velocity"][rows]) >= 0.2
        marked = motion.moving
        should = moving_truth & visible & frame.valid_mask
        static = ~moving_truth & frame.valid_mask
        recall = (marked & should).sum() / should.sum()
        precision = (marked & should).sum() / (marked & (should | static)).sum()
        assert recall >= 0.99 and precision >= 0.99, (recall, precision)
        blind = moving_truth & ~visible & frame.valid_mask
        assert motion.moving_count == (marked & should).sum() + (marked & static).sum() + (marked & blind).sum()


# Deskew at 20 m/s, accelerating and turning (the angular velocity given, as from an IMU):
# static points where they are at the motion's reference time, within 1 cm.
@pytest.mark.parametrize("acceleration, yaw_rate", [((0.0, 0.0, 0.0), 0.0), ((3.0, 0.0, 0.0), 0.5)])
def test_deskew_against_truth(acceleration, yaw_rate):
    pairs, sim = drive_frames(1, scene="street", ego_velocity=(20.0, 0.0, 0.0), ego_acceleration=acceleration,
                              yaw_rate=yaw_rate)
    frame, truth = pairs[0]
    motion = halvex.estimate_motion(frame)
    assert not motion.degenerate
    corrected = halvex.deskew(frame, motion, angular_velocity=(0.0, 0.0, yaw_rate))
    raw = frame.to_numpy()
    assert corrected.dtype == raw.dtype and len(corrected) == len(raw)
    for name in ("velocity", "t", "point_index", "drop_reason", "snr"):
        assert np.array_equal(corrected[name], raw[name]), name
    rows = truth_rows(frame, truth)
    static = ~truth["moving"][rows] & frame.valid_mask
    expected = sim.positions_at(motion.time_ns)[rows][static]
    moved = np.stack([corrected[c][static] for c in "xyz"], axis=1)
    before = np.stack([raw[c][static] for c in "xyz"], axis=1)
    assert np.abs(before - expected).max() > 0.5  # a 100 ms scan at 20 m/s smears by metres
    assert np.abs(moved - expected).max() < 0.01
    assert np.allclose(corrected["range"], np.linalg.norm(np.stack([corrected[c] for c in "xyz"], 1), axis=1),
                       atol=1e-4)


def test_degenerate_and_bad_input():
    few = halvex.Frame(halvex_api.create_test_frame(elevations=4, azimuths=10))
    motion = halvex.estimate_motion(few)
    assert motion.valid_count == 40 and motion.degenerate and "too few valid points" in motion.reason
    assert "degenerate: too few" in repr(motion)
    with pytest.raises(ValueError, match="degenerate motion estimate: too few"):
        halvex.deskew(few, motion)
    empty = halvex.Frame(halvex_api.HalvexFrame())
    with pytest.raises(ValueError, match="the frame has no points"):
        halvex.estimate_motion(empty)
    frame, _ = drive_frames(1, scene="street", ramps_per_frame=2048)[0][0]
    with pytest.raises(TypeError, match="unknown motion option 'sigma'"):
        halvex.estimate_motion(frame, sigma=3)
    with pytest.raises(ValueError, match="acceleration"):
        halvex.estimate_motion(frame, acceleration="sometimes")
    with pytest.raises(ValueError, match="angular_velocity"):
        halvex.deskew(frame, angular_velocity=(0.0, float("nan"), 0.0))
    other, _ = drive_frames(2, scene="street", ramps_per_frame=2048)[0][1]
    with pytest.raises(ValueError, match="another frame"):
        halvex.deskew(frame, halvex.estimate_motion(other))


@pytest.fixture(scope="module")
def drive_recording(tmp_path_factory):
    """Six frames of a drive at 8 m/s through the street, recorded, with their truth."""
    path = tmp_path_factory.mktemp("drive") / "drive.hlvx"
    sim = _native.SimulatedDrive(scene="street", ego_velocity=(8.0, 0.0, 0.0), velocity_noise=0.02)
    truths = []
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for _ in range(6):
            raw, truth = sim.next()
            recorder.record_frame(raw)
            truths.append(truth)
    return path, truths


def test_open_with_motion_and_info(drive_recording):
    path, truths = drive_recording
    with halvex.open(path, motion=True) as source:
        frames = list(source)
    with halvex.open(path) as source:
        assert next(iter(source)).motion is None
    assert len(frames) == 6
    for frame, truth in zip(frames, truths):
        assert frame.time_ns == truth["time_ns"]
        assert np.linalg.norm(np.array(frame.motion.velocity) - velocity_at(truth, frame.motion.time_ns)) < 0.01
    result = halvex_cmd("info", "--motion", "--json", path)
    assert result.returncode == 0, result.stderr
    rows = json.loads(result.stdout)["files"][0]["motion"]
    assert [r["frame"] for r in rows] == [f.index for f in frames]
    for row, _truth in zip(rows, truths):
        assert row["speed"] == pytest.approx(8.0, abs=0.01) and not row["degenerate"]
        assert 0.2 < row["moving_share"] < 0.6
    text = halvex_cmd("info", "--motion", path)
    assert text.returncode == 0 and text.stdout.count("m/s, speed 8.0") == 6, text.stdout


def test_view_moving_and_export_deskew(drive_recording, tmp_path):
    path, _truths = drive_recording
    png = tmp_path / "moving.png"
    result = halvex_cmd("view", path, "-o", png, "--color", "moving")
    assert result.returncode == 0, result.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    out = tmp_path / "drive.npz"
    result = halvex_cmd("export", path, "-o", out, "--deskew", "--motion", "--frames", "0:2")
    assert result.returncode == 0, result.stderr
    with np.load(out) as archive:
        first = archive["frame_000000"]
    with halvex.open(path, motion=True) as source:
        frame = next(iter(source))
    assert "moving" in first.dtype.names
    assert np.array_equal(first["moving"].astype(bool), frame.motion.moving)
    assert np.allclose(first["x"], halvex.deskew(frame)["x"])
    assert not np.allclose(first["x"], frame.to_numpy()["x"])


# The command end to end: a drive streamed over multicast with its truth file, recorded by
# the command, the recorded frames matched to their truth lines by the sensor's frame counter
# (the live client stamps frames with their arrival time).
@needs_netns
def test_simulate_writes_truth_the_recorded_frames_match(tmp_path):
    out = tmp_path / "live.hlvx"
    truth_path = tmp_path / "truth.jsonl"
    rec = subprocess.Popen([*COMMAND, "record", "-o", str(out), "--group", "224.0.0.222", "--port", "47823",
                            "--interface", "127.0.0.1", "--ramps-per-frame", "2048", "--duration", "4"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert rec.stderr.readline().startswith("recording sensor frames")
    sim = halvex_cmd("simulate", "--group", "224.0.0.222", "--port", 47823, "--ramps-per-frame", 2048,
                     "--frames", 20, "--speed", 0.5, "--scene", "street", "--ego-velocity", "6,0.5,0",
                     "--velocity-noise", 0.02, "--truth", truth_path, "--truth-points")
    assert sim.returncode == 0 and "ground truth of 20 frames" in sim.stdout, sim.stderr
    rec.communicate(timeout=30)
    assert rec.returncode == 0
    lines = {t["frame_count"]: t for t in map(json.loads, truth_path.read_text().splitlines())}
    assert len(lines) == 20
    matched = 0
    with halvex.open(out, motion=True) as source:
        for frame in source:
            truth = lines[frame.index]
            assert truth["velocity"] == pytest.approx([6.0, 0.5, 0.0])
            assert np.linalg.norm(np.array(frame.motion.velocity) - truth["velocity"]) < 0.01
            index = np.array(truth["points"]["point_index"])
            assert np.isin(frame.to_numpy(valid_only=True)["point_index"], index).all()
            matched += 1
    assert matched >= 10


def test_frames_without_an_estimate_stay_as_they_are(tmp_path):
    """A recording of frames too small to estimate from: open(motion=True) flags each, export
    --deskew writes them uncorrected and says so."""
    path = tmp_path / "few.hlvx"
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(2):
            recorder.record_frame(halvex_api.create_test_frame(frame_index=i, elevations=4, azimuths=10))
    with halvex.open(path, motion=True) as source:
        motions = [f.motion for f in source]
    assert all(m.degenerate and "too few valid points" in m.reason for m in motions)
    out = tmp_path / "few.csv"
    result = halvex_cmd("export", path, "-o", out, "--deskew", "--motion")
    assert result.returncode == 0, result.stderr
    assert "2 frames written uncorrected" in result.stderr
    with open(out) as f:
        names = [h.split(" [")[0] for h in f.readline().rstrip("\n").split(",")]  # headings carry units
    rows = np.genfromtxt(out, delimiter=",", skip_header=1, names=names)
    assert len(rows) == 80 and "moving" in rows.dtype.names and not rows["moving"].any()
    assert np.allclose(rows["range"], 10.0, atol=1e-4)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--points", "--scene", "street"], "--points streams a fixed wall"),
        (["--truth-points"], "--truth-points needs --truth FILE"),
        (["--ego-velocity", "1,2"], "expected three numbers x,y,z, got '1,2'"),
        (["--velocity-noise", "-1"], "argument --velocity-noise: -1 is out of range"),
        (["--loop", "-2", "--ego-velocity", "1,0,0"], "argument --loop: -2 is out of range"),
        (["--scene", "route", "--yaw-rate", "0.3"], "--scene route drives itself"),
        (["--clock-offsets", "1"], "--clock-offsets needs --rig FILE"),
    ],
)
def test_simulate_refuses_bad_motion_options(args, message):
    result = halvex_cmd("simulate", "--frames", 1, "--port", 47824, *args)
    assert result.returncode != 0 and message in result.stderr, result.stderr
    assert "Traceback" not in result.stderr


# The ROS 2 export with motion, read back by rosbags: each frame's TwistStamped carries the
# estimated velocity (within 1 cm/s of the truth) and the cloud's `moving` field the mask of
# the valid points written.
def test_ros_export_carries_the_ego_velocity_and_moving_field(tmp_path):
    pytest.importorskip("rosbags")
    from rosbags.highlevel import AnyReader

    pairs, _ = drive_frames(3, scene="street", ego_velocity=(8.0, 0.5, 0.0), velocity_noise=0.02)
    frames = [f for f, _ in pairs]
    path = tmp_path / "drive.mcap"
    halvex.export(frames, path, valid_only=True, moving=True)
    with AnyReader([path]) as reader:
        twists, clouds = [], []
        for connection, _, raw in reader.messages():
            message = reader.deserialize(raw, connection.msgtype)
            (twists if connection.topic == "/halvex/ego_velocity" else clouds).append(message)
    assert len(twists) == len(clouds) == len(frames)
    for (frame, truth), twist, cloud in zip(pairs, twists, clouds):
        motion = halvex.estimate_motion(frame)
        velocity = np.array([twist.twist.linear.x, twist.twist.linear.y, twist.twist.linear.z])
        assert np.linalg.norm(velocity - velocity_at(truth, motion.time_ns)) < 0.01
        offset = next(f.offset for f in cloud.fields if f.name == "moving")
        moving = np.frombuffer(cloud.data, np.uint8).reshape(-1, cloud.point_step)[:, offset]
        np.testing.assert_array_equal(moving, motion.moving[frame.valid_mask].astype(np.uint8))


# Every export format takes the `moving` field (a field the point layout does not have).
@pytest.mark.parametrize("suffix", [".ply", ".pcd", ".csv", ".npz", ".las"])
def test_every_format_writes_the_moving_field(tmp_path, suffix):
    pairs, _ = drive_frames(1, scene="street", ego_velocity=(10.0, 0.0, 0.0))
    frame = pairs[0][0]
    path = tmp_path / f"moving{suffix}"
    assert halvex.export(frame, path, moving=True, valid_only=True) == frame.n_valid
    data = path.read_bytes()
    assert b"moving" in data or suffix == ".npz"
