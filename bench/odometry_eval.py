"""halvex.odometry against plain KISS-ICP on the simulator's drive, side by side in one run:
KITTI-style relative translation error (%) and rotation error (deg/m) against the
simulator's ground truth, overall and per section of the route, and the speed of both on
one core (frames per second ÷ the sensor's frame rate).

Plain KISS-ICP is KissICP(config).register_frame(points, per-point times) on the same
frames' valid points, times min-max normalised per frame as it expects, with the same
range, voxel and points-per-voxel settings as halvex.odometry: what differs is only
what halvex adds (Doppler deskew, the moving mask, the Doppler guess and fusion).

Run (after pip install .):
    OMP_NUM_THREADS=1 .venv/bin/python bench/odometry_eval.py                 # the 60 s route
    OMP_NUM_THREADS=1 .venv/bin/python bench/odometry_eval.py --scene street --frames 100 --yaw-rate 0.05
Targets: halvex within 1 % overall, and within a third of plain KISS-ICP's error in the
tunnel; both faster than the sensor (ratio above 1).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from collections.abc import Sequence
from typing import Any, Optional

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

import halvex
from halvex import _native
from halvex._odometry import check_odometry_options

# The lengths of the KITTI segments, metres: the benchmark's 100 ... 800 m do not fit in a
# 60 s drive, so the same idea on a shorter scale.
LENGTHS = (25.0, 50.0, 100.0, 200.0)
# Segments start every this many frames (KITTI: 10).
STEP = 10


# -- the metric ----------------------------------------------------------------------------------


def path_distances(poses: Sequence[np.ndarray]) -> np.ndarray:
    """The distance travelled up to each pose along the path, metres."""
    steps = [np.linalg.norm(b[:3, 3] - a[:3, 3]) for a, b in zip(poses[:-1], poses[1:])]
    return np.concatenate([[0.0], np.cumsum(steps)])


def _angle(rotation: np.ndarray) -> float:
    return math.acos(max(-1.0, min(1.0, (float(np.trace(rotation)) - 1.0) / 2.0)))


def kitti_errors(
    truth: Sequence[np.ndarray],
    estimate: Sequence[np.ndarray],
    lengths: Sequence[float] = LENGTHS,
    step: int = STEP,
    within: Optional[np.ndarray] = None,
) -> dict[str, Any]:
    """KITTI-style relative errors of the estimated poses (4x4, world ← sensor, one per frame).

    For every first frame (every ``step``-th) and every length, the segment runs to the first
    frame at least that far along the true path; its error is the estimated relative motion
    against the true one: translation error ÷ length (%) and rotation angle ÷ length
    (deg/m), averaged over all segments. ``within`` (a bool per frame) keeps only segments
    that start and end on frames where it is True and stay in one run of them (a section).
    """
    if len(truth) != len(estimate):
        raise ValueError(f"{len(truth)} true poses but {len(estimate)} estimated ones")
    distances = path_distances(truth)
    mask = np.ones(len(truth), bool) if within is None else np.asarray(within, bool)
    # Runs of the mask: a segment must not leave its section and come back.
    run_id = np.cumsum(np.concatenate([[1], np.diff(mask.astype(np.int64)) != 0]))
    t_errors: list[float] = []
    r_errors: list[float] = []
    per_length: dict[float, list[float]] = {float(length): [] for length in lengths}
    for first in range(0, len(truth), step):
        if not mask[first]:
            continue
        for length in lengths:
            last = int(np.searchsorted(distances, distances[first] + length))
            if last >= len(truth) or not mask[last] or run_id[last] != run_id[first]:
                continue
            true_motion = np.linalg.inv(truth[first]) @ truth[last]
            estimated_motion = np.linalg.inv(estimate[first]) @ estimate[last]
            error = np.linalg.inv(estimated_motion) @ true_motion
            travelled = distances[last] - distances[first]
            t_errors.append(float(np.linalg.norm(error[:3, 3])) / travelled)
            r_errors.append(_angle(error[:3, :3]) / travelled)
            per_length[float(length)].append(t_errors[-1])
    if not t_errors:
        return {"segments": 0, "translation_percent": math.nan, "rotation_deg_per_m": math.nan}
    return {
        "segments": len(t_errors),
        "translation_percent": 100.0 * float(np.mean(t_errors)),
        "rotation_deg_per_m": math.degrees(float(np.mean(r_errors))),
        "per_length_percent": {k: 100.0 * float(np.mean(v)) for k, v in per_length.items() if v},
    }


# -- the drive and its truth ---------------------------------------------------------------------


def _yaw_matrix(yaw: float, position: Sequence[float]) -> np.ndarray:
    c, s = math.cos(yaw), math.sin(yaw)
    m = np.eye(4)
    m[:2, :2] = [[c, -s], [s, c]]
    m[:3, 3] = position
    return m


class ConstantTurnTruth:
    """The pose of a scene driven at a body velocity, acceleration and yaw rate that are
    constant in the sensor's own axes (the simulator's street drives), for truths that carry
    no pose of their own: the position integrated in 1 ms steps."""

    def __init__(self, truth: dict[str, Any]) -> None:
        self.start_ns = int(truth["time_ns"])
        self.velocity = np.asarray(truth["velocity"], float)
        self.acceleration = np.asarray(truth["acceleration"], float)
        self.yaw_rate = float(truth["yaw_rate"])
        self.yaw0 = float(truth["yaw"])
        self.position = np.zeros(3)
        self.time_s = 0.0

    def pose(self, time_ns: int) -> np.ndarray:
        target = (time_ns - self.start_ns) * 1e-9
        dt = 1e-3
        while self.time_s < target - 1e-12:
            h = min(dt, target - self.time_s)
            mid = self.time_s + h / 2
            yaw = self.yaw0 + self.yaw_rate * mid
            v = self.velocity + self.acceleration * mid
            c, s = math.cos(yaw), math.sin(yaw)
            self.position += h * np.array([c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]])
            self.time_s += h
        return _yaw_matrix(self.yaw0 + self.yaw_rate * target, self.position)


def drive(args: argparse.Namespace) -> tuple[list[halvex.Frame], list[np.ndarray], list[str]]:
    """The frames, their true poses (world = the first frame's sensor axes) and sections."""
    options: dict[str, Any] = {"scene": args.scene}
    if args.scene != "route":
        options.update(ego_velocity=(args.speed, 0.0, 0.0), yaw_rate=args.yaw_rate,
                       ego_acceleration=(args.acceleration, 0.0, 0.0))
    simulated = _native.SimulatedDrive(**options)
    frames, poses, sections = [], [], []
    integrator: Optional[ConstantTurnTruth] = None
    for _ in range(args.frames):
        raw, truth = simulated.next()
        frames.append(halvex.Frame(raw))
        if "pose" in truth:
            pose = np.asarray(truth["pose"], float)
        else:
            integrator = integrator or ConstantTurnTruth(truth)
            pose = integrator.pose(int(truth["time_ns"]))
        poses.append(pose)
        sections.append(str(truth.get("section", args.scene)))
    origin = np.linalg.inv(poses[0])
    return frames, [origin @ p for p in poses], sections


# -- the two odometries ---------------------------------------------------------------------------


def plain_kiss_icp(frames: Sequence[halvex.Frame], settings: dict[str, Any]) -> tuple[list[np.ndarray], float]:
    """Plain KISS-ICP on the frames' valid points: its poses and the seconds it took (CPU)."""
    from kiss_icp.config import KISSConfig
    from kiss_icp.kiss_icp import KissICP

    config = KISSConfig()
    config.data.max_range = settings["max_range"]
    config.data.min_range = settings["min_range"]
    config.data.deskew = True
    config.mapping.voxel_size = settings["voxel_size"]
    config.mapping.max_points_per_voxel = settings["max_points_per_voxel"]
    config.registration.max_num_threads = 1
    odometry = KissICP(config)
    poses = []
    start = time.process_time()
    for frame in frames:
        points = frame.to_numpy(["x", "y", "z", "t"], valid_only=True)
        xyz = np.column_stack([points["x"], points["y"], points["z"]]).astype(np.float64)
        t = points["t"].astype(np.float64)
        span = t.max() - t.min() if len(t) else 0.0
        times = (t - t.min()) / span if span > 0 else np.zeros_like(t)
        odometry.register_frame(xyz, times)
        poses.append(odometry.last_pose.copy())
    return poses, time.process_time() - start


def halvex_odometry(
    frames: Sequence[halvex.Frame], settings: dict[str, Any], **extra: Any
) -> tuple[list[Any], float]:
    """halvex.odometry on the same frames: its poses and the seconds it took (CPU), the motion
    estimate of every frame included."""
    for frame in frames:
        frame._motion = None  # estimated inside the timed run, as a user's loop would
    start = time.process_time()
    poses = list(halvex.odometry(frames, max_num_threads=1, **settings, **extra))
    return poses, time.process_time() - start


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scene", default="route", help="the simulator's scene (route, street, ...)")
    parser.add_argument("--frames", type=int, default=600, help="frames to drive (600: 60 s)")
    parser.add_argument("--speed", type=float, default=10.0, help="m/s, scenes other than route")
    parser.add_argument("--yaw-rate", type=float, default=0.0, help="rad/s, scenes other than route")
    parser.add_argument("--acceleration", type=float, default=0.0, help="m/s², scenes other than route")
    parser.add_argument("--without-fusion", action="store_true",
                        help="also halvex with the Doppler translation weighted out of the fusion (ICP's alone)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args(argv)

    frames, truth, sections = drive(args)
    defaults = check_odometry_options({})
    settings = {k: defaults[k] for k in ("max_range", "min_range", "voxel_size", "max_points_per_voxel")}
    plain, plain_s = plain_kiss_icp(frames, settings)
    ours, ours_s = halvex_odometry(frames, settings)
    estimate = [p.matrix for p in ours]
    unfused: Optional[list[np.ndarray]] = None
    if args.without_fusion:
        # Doppler still deskews, masks and guesses; only its weight in the fusion is gone.
        unfused = [p.matrix for p in halvex_odometry(frames, settings, doppler_floor=1e6)[0]]

    rate = 1e9 / float(np.median(np.diff([f.time_ns for f in frames])))
    results: dict[str, Any] = {"frames": len(frames), "sensor_rate_hz": rate,
                               "path_m": float(path_distances(truth)[-1])}
    print(f"{len(frames)} frames, {results['path_m']:.0f} m, sensor at {rate:.2f} frames/s; "
          f"segments of {', '.join(f'{x:g}' for x in LENGTHS)} m")
    print(f"{'':18}{'plain KISS-ICP':>26}{'halvex.odometry':>26}{'ratio':>8}")
    names = ["overall", *sorted(set(sections), key=sections.index)]
    for name in names:
        within = None if name == "overall" else np.array([s == name for s in sections])
        a = kitti_errors(truth, plain, within=within)
        b = kitti_errors(truth, estimate, within=within)
        results[name] = {"plain": a, "halvex": b}
        ratio = b["translation_percent"] / a["translation_percent"] if a["translation_percent"] else math.nan
        print(f"{name:18}{a['translation_percent']:9.2f} % {a['rotation_deg_per_m']:8.4f} deg/m"
              f"{b['translation_percent']:9.2f} % {b['rotation_deg_per_m']:8.4f} deg/m{ratio:8.2f}"
              f"   ({b['segments']} segments)")
        if unfused is not None:
            c = kitti_errors(truth, unfused, within=within)
            results[name]["halvex_without_fusion"] = c
            print(f"{'  without fusion':18}{'':26}{c['translation_percent']:9.2f} %"
                  f" {c['rotation_deg_per_m']:8.4f} deg/m")
    statuses: dict[str, int] = {}
    for p in ours:
        statuses[p.status] = statuses.get(p.status, 0) + 1
    results["statuses"] = statuses
    print("halvex statuses:", ", ".join(f"{k} {v}" for k, v in statuses.items()))
    for name, seconds in (("plain KISS-ICP", plain_s), ("halvex.odometry", ours_s)):
        fps = len(frames) / seconds
        results[f"{name} fps"] = fps
        print(f"speed {name:16} {fps:7.1f} frames/s on one core = {fps / rate:5.2f} x the sensor's rate")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
