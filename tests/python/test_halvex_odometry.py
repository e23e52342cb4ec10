"""halvex.odometry scored against the simulator's ground truth on a short drive, plain
KISS-ICP beside it; the KITTI-style metric of the evaluation on hand-made trajectories; and
the input odometry must survive: one frame, skipped frames, frames without points."""

import importlib.util
import math
import pathlib
import re

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _native

pytest.importorskip("kiss_icp")

ROOT = pathlib.Path(__file__).resolve().parents[2]
_found = importlib.util.spec_from_file_location("odometry_eval", ROOT / "bench" / "odometry_eval.py")
evaluation = importlib.util.module_from_spec(_found)
_found.loader.exec_module(evaluation)


def truth_rows(frame, truth):
    """For each row of frame.to_numpy(), the index of its ray in the truth's columns."""
    order = np.argsort(truth["point_index"])
    at = np.searchsorted(truth["point_index"], frame.to_numpy()["point_index"], sorter=order)
    return order[np.clip(at, 0, len(order) - 1)]


def rigidly_aligned(points, onto):
    """The points moved by the rigid motion that fits them best onto the others (Kabsch)."""
    a, b = points.mean(axis=0), onto.mean(axis=0)
    u, _, vt = np.linalg.svd((points - a).T @ (onto - b))
    d = np.sign(np.linalg.det(vt.T @ u.T))
    rotation = vt.T @ np.diag([1.0, 1.0, d]) @ u.T
    return (points - a) @ rotation.T + b


@pytest.fixture(scope="module")
def street():
    """40 frames (4 s, 40 m) through the street at 10 m/s, turning at 0.05 rad/s, with
    moving traffic: the frames, their truths and true poses (world = first frame's axes)."""
    sim = _native.SimulatedDrive(scene="street", ego_velocity=(10.0, 0.0, 0.0), yaw_rate=0.05)
    frames, truths = [], []
    for _ in range(40):
        raw, truth = sim.next()
        frames.append(halvex.Frame(raw))
        truths.append(truth)
    integrator = evaluation.ConstantTurnTruth(truths[0])
    poses = [integrator.pose(int(t["time_ns"])) for t in truths]
    return frames, truths, poses


def test_poses_static_points_and_errors_against_truth(street):
    frames, truths, truth_poses = street
    poses = list(halvex.odometry(frames, max_num_threads=1))
    assert [p.index for p in poses] == [f.index for f in frames]
    assert np.array_equal(poses[0].matrix, np.eye(4))
    assert all(p.status in ("ok", "degenerate-geometry") for p in poses), [p.status for p in poses]

    # Within 1 % of the path at the end and over every segment; far better than plain KISS-ICP,
    # which the street's plain walls and the traffic alongside hold back.
    path = evaluation.path_distances(truth_poses)[-1]
    assert np.linalg.norm(poses[-1].matrix[:3, 3] - truth_poses[-1][:3, 3]) < 0.01 * path
    ours = evaluation.kitti_errors(truth_poses, [p.matrix for p in poses], lengths=(10.0, 20.0, 30.0), step=5)
    settings = {"max_range": 100.0, "min_range": 1.0, "voxel_size": 0.5, "max_points_per_voxel": 8}
    plain, _ = evaluation.plain_kiss_icp(frames, settings)
    theirs = evaluation.kitti_errors(truth_poses, plain, lengths=(10.0, 20.0, 30.0), step=5)
    assert ours["segments"] >= 10
    assert ours["translation_percent"] < 1.0 and ours["rotation_deg_per_m"] < 0.02, ours
    assert ours["translation_percent"] < theirs["translation_percent"] / 3, (ours, theirs)

    # The covariance grows along the drive and stays a covariance.
    sigmas = [math.sqrt(np.trace(p.covariance[:3, :3])) for p in poses]
    assert sigmas[0] == 0 and sigmas[-1] > sigmas[5] > 0
    assert all(np.allclose(p.covariance, p.covariance.T) and np.linalg.eigvalsh(p.covariance).min() > -1e-12
               for p in poses)

    # Static points: the scene's true shape (the truth's positions at the frame's time, up to
    # one rigid motion: the pose's error) and free of the traffic. (The first frame's turn
    # rate is not known yet.)
    for pose, frame, truth in list(zip(poses, frames, truths))[13::13]:
        rows = truth_rows(frame, truth)
        points = frame.to_numpy()
        static = (points["drop_reason"] == 1) & ~pose.motion.moving
        assert pose.static_points.dtype == np.float32 and pose.static_points.shape == (static.sum(), 3)
        ours, true = pose.static_points.astype(np.float64), truth["reference_position"][rows[static]]
        error = np.linalg.norm(rigidly_aligned(ours, true) - true, axis=1)
        assert np.median(error) < 0.01 and np.percentile(error, 99) < 0.05, np.percentile(error, [50, 99])
        assert truth["moving"][rows[static]].mean() <= 0.01


def test_gaps_and_frames_without_points_are_bridged(street):
    frames, _, truth_poses = street
    empty_at = 30
    hollow = frames[empty_at]
    empty = halvex.Frame(halvex_api.create_test_frame(
        timestamp_seconds=hollow.time_ns // 10**9, timestamp_nanoseconds=hollow.time_ns % 10**9,
        frame_index=hollow.index, elevations=0, azimuths=0))
    kept = list(range(15)) + list(range(19, 40))  # frames 15-18 lost
    given = [empty if i == empty_at else frames[i] for i in kept]
    poses = list(halvex.odometry(given, max_num_threads=1))
    by_index = {p.index: p for p in poses}

    after_gap = by_index[frames[19].index]
    assert after_gap.gap == frames[19].index - frames[14].index - 1 == 4
    assert sum(p.gap for p in poses) == 4
    hole = by_index[hollow.index]
    assert hole.status == "no-points" and hole.static_points.shape == (0, 3)
    # The predicted pose is where the motion would have taken the sensor, and says it is
    # unsure: its step covariance is that of a guess.
    assert np.linalg.norm(hole.matrix[:3, 3] - truth_poses[empty_at][:3, 3]) < 0.3
    assert np.sqrt(hole.step_covariance[0, 0]) > 0.05
    for i, pose in zip(kept, poses):
        assert np.linalg.norm(pose.matrix[:3, 3] - truth_poses[i][:3, 3]) < 0.4, (i, pose)


def test_one_frame_recordings_and_sources(street, tmp_path):
    frames, _, _ = street
    (only,) = halvex.odometry([frames[0]])
    assert np.array_equal(only.matrix, np.eye(4)) and only.status == "ok" and only.gap == 0
    assert len(only.static_points) > 1000 and only.frame is frames[0]

    path = tmp_path / "three.hlvx"
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for frame in frames[:3]:
            recorder.record_frame(frame.raw)
    from_path = [p.matrix for p in halvex.odometry(str(path), max_num_threads=1)]
    with halvex.open(path, motion=True) as source:
        from_source = [p.matrix for p in halvex.odometry(source, max_num_threads=1)]
        assert not source.finished or source.stats.frames_read == 3
    from_raw = [p.matrix for p in halvex.odometry([f.raw for f in frames[:3]], max_num_threads=1)]
    # A source that starts without points still defines the world by its first frame.
    (nothing,) = halvex.odometry([halvex.Frame(halvex_api.create_test_frame(elevations=0, azimuths=0))])
    assert np.array_equal(nothing.matrix, np.eye(4)) and nothing.status == "no-points"
    assert nothing.static_points.shape == (0, 3)
    assert len(from_path) == 3
    for a, b, c in zip(from_path, from_source, from_raw):
        assert np.allclose(a, b, atol=1e-6) and np.allclose(a, c, atol=1e-6)


def test_frames_without_doppler_are_registered_but_give_no_static_points(street):
    """Frames whose motion estimate is degenerate (here: a sigma no estimate meets) are still
    registered by ICP, flagged, and keep their points out of the map: their moving objects
    cannot be told from the world."""
    frames, _, _ = street
    fresh = [halvex.Frame(f.raw) for f in frames[:8]]  # no motion attached: the option applies
    poses = list(halvex.odometry(fresh, max_num_threads=1, motion={"max_velocity_sigma": 1e-12}))
    assert all(p.motion.degenerate for p in poses)
    assert {p.status for p in poses[1:]} <= {"no-doppler", "degenerate-no-doppler"}
    assert all(p.static_points.shape == (0, 3) for p in poses)
    assert all(np.isfinite(p.matrix).all() and np.isfinite(p.covariance).all() for p in poses)
    # Without Doppler nothing sets the pace in the street's plain geometry: the covariance
    # says so along the street.
    assert math.sqrt(poses[-1].covariance[0, 0]) > 0.05


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"voxel": 1.0}, TypeError, "unknown odometry option 'voxel'"),
        ({"voxel_size": 0}, ValueError, "'voxel_size' must be above zero"),
        ({"max_range": float("nan")}, ValueError, "'max_range' must be a finite number"),
        ({"min_range": 50, "max_range": 40}, ValueError, "'min_range' (50) must be below 'max_range' (40)"),
        ({"max_points_per_voxel": 0}, ValueError, "'max_points_per_voxel' must be a whole number"),
        ({"motion": {"sigma": 1}}, TypeError, "unknown motion option 'sigma'"),
    ],
)
def test_bad_options_are_named(options, error, message):
    with pytest.raises(error, match=re.escape(message)):
        halvex.odometry([], **options)


def test_bad_sources_are_named(street):
    frames, _, _ = street
    with pytest.raises(TypeError, match="a path, a halvex source or an iterable of frames, not int"):
        halvex.odometry(7)
    with pytest.raises(TypeError, match=r"expected halvex\.Frame objects, got str"):
        list(halvex.odometry(["frame"]))
    with pytest.raises(ValueError, match=f"frame {frames[0].index} .* is not after frame {frames[1].index}"):
        list(halvex.odometry([frames[1], frames[0]]))
    with pytest.raises(FileNotFoundError):
        list(halvex.odometry("/nonexistent/drive.hlvx"))


def _circle(steps, yaw_per_step, step_m=1.0, scale=1.0):
    """A planar drive of `steps` one-metre steps turning `yaw_per_step` each, positions scaled."""
    poses, pose = [np.eye(4)], np.eye(4)
    for _ in range(steps):
        move = np.eye(4)
        c, s = math.cos(yaw_per_step), math.sin(yaw_per_step)
        move[:2, :2] = [[c, -s], [s, c]]
        move[0, 3] = step_m
        pose = pose @ move
        poses.append(pose.copy())
    out = [p.copy() for p in poses]
    for p in out:
        p[:3, 3] *= scale
    return out


@pytest.mark.parametrize(
    "truth, estimate, translation_percent, rotation_deg_per_m",
    [
        (_circle(300, 0.01), _circle(300, 0.01), 0.0, 0.0),  # the truth itself
        (_circle(300, 0.0), _circle(300, 0.0, scale=1.01), 1.0, 0.0),  # every distance 1 % long
        (_circle(300, 0.0), _circle(300, 0.0, scale=0.98), 2.0, 0.0),  # 2 % short
        (_circle(300, 0.01), _circle(300, 0.011), None, math.degrees(0.001)),  # the heading drifts 1 mrad/m
    ],
)
def test_kitti_metric_on_hand_made_trajectories(truth, estimate, translation_percent, rotation_deg_per_m):
    result = evaluation.kitti_errors(truth, estimate, lengths=(50.0, 100.0), step=10)
    assert result["segments"] == 26 + 21  # starts 0, 10, ... 250 (200) that still have 50 (100) m ahead
    if translation_percent is not None:
        assert result["translation_percent"] == pytest.approx(translation_percent, abs=1e-6)
    assert result["rotation_deg_per_m"] == pytest.approx(rotation_deg_per_m, abs=1e-6)


def test_kitti_metric_keeps_segments_within_a_section():
    truth = _circle(300, 0.0)
    estimate = [p.copy() for p in truth]
    for p in estimate[150:]:  # the second half drifts 10 cm a metre along
        p[0, 3] = 150 + (p[0, 3] - 150) * 1.1
    section = np.arange(301) < 150
    first = evaluation.kitti_errors(truth, estimate, lengths=(50.0,), within=section)
    second = evaluation.kitti_errors(truth, estimate, lengths=(50.0,), within=~section)
    assert first["translation_percent"] == pytest.approx(0.0, abs=1e-9)
    assert second["translation_percent"] == pytest.approx(10.0, abs=1e-6)
    assert first["segments"] == 10 and second["segments"] == 11  # no segment straddles the border
