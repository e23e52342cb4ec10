"""Map quality on the simulator's route, scored against its ground truth: the frames of
halvex._native.SimulatedDrive(scene="route") go through halvex.odometry into a halvex.Map, and

- surfaces: the share of map points (voxel centroids) within 5 cm of the true static surfaces
  (SimulatedDrive.static_distance). Globally: the map put into the simulator's world by the first
  frame's true pose, so the odometry's drift over the whole drive counts. Locally: each map point
  put there by the pose nearest to it (its error taken out), so what counts is how well the
  frames that saw a surface agree with each other, the deskew and the voxels;
- moving: the share of the moving objects' points that reached the map: the frames' valid points
  whose ray hit a moving object (the simulator's truth, matched by point index) among the rows the
  odometry kept as static (valid and not in ``pose.motion.moving``; checked against the number of
  ``pose.static_points``), over all the frames' valid points of moving objects. Should the kept
  rows not be told apart that way, the static points lying off every static surface (by more than
  20 cm, put into the world by the true pose) are counted instead: an upper bound. Those are
  reported either way: static points misplaced by the deskew.

Run (after pip install .): .venv/bin/python bench/map_eval.py [--seconds 60] [--voxel-size 0.1]
Targets: moving ≤ 1 %; surfaces: the share within 5 cm as high as the odometry allows.
"""

from __future__ import annotations

import argparse
import math
import time
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

import halvex
from halvex import _native

SURFACE_TOLERANCE_M = 0.05
OFF_SURFACE_M = 0.20
FRAME_RATE_HZ = 10.0


def evaluate(seconds: float, voxel_size: float = 0.1, **drive: Any) -> dict[str, float]:
    """Drives the route for `seconds`, maps it, and scores the map (see the module's comment)."""
    drive.setdefault("scene", "route")
    drive.setdefault("velocity_noise", 0.02)
    sim = _native.SimulatedDrive(**drive)
    truths: dict[int, dict[str, Any]] = {}
    moving_points = 0

    def frames() -> Iterator[halvex.Frame]:
        nonlocal moving_points
        for _ in range(round(seconds * FRAME_RATE_HZ)):
            raw, truth = sim.next()
            frame = halvex.Frame(raw)
            # Per row of the frame: whether its ray hit a moving object.
            moving_rays = np.asarray(truth["point_index"])[np.asarray(truth["moving"], bool)]
            moving_rows = np.isin(frame.to_numpy()["point_index"], moving_rays) & frame.valid_mask
            truths[frame.index] = {"pose": np.asarray(truth["pose"], np.float64), "moving_rows": moving_rows}
            moving_points += int(np.count_nonzero(moving_rows))
            yield frame

    the_map = halvex.Map(voxel_size=voxel_size)
    off_surface = 0  # static points more than OFF_SURFACE_M from the true surfaces
    moving_kept = 0  # moving objects' points among the static ones
    exact = True  # moving_kept counted point by point (else off_surface bounds it)
    static_points = 0
    first: Any = None
    estimated: list[npt.NDArray[np.float64]] = []  # odometry poses, in the simulator's world
    corrections: list[npt.NDArray[np.float64]] = []  # true pose @ inverse(estimated pose)
    started = time.perf_counter()
    poses = 0
    for pose in halvex.odometry(frames()):
        poses += 1
        truth = truths.pop(pose.index)
        matrix = np.asarray(pose.matrix, np.float64)
        if first is None:
            # The odometry's world is its first pose's; the simulator's is its own.
            first = truth["pose"] @ np.linalg.inv(matrix)
        estimated.append(first @ matrix)
        corrections.append(truth["pose"] @ np.linalg.inv(estimated[-1]))
        if len(pose.static_points) == 0:
            continue  # a pose the odometry did not register: nothing for the map
        the_map.add_pose(pose)
        points = np.asarray(pose.static_points, np.float64).reshape(-1, 3)
        world = points @ truth["pose"][:3, :3].T + truth["pose"][:3, 3]
        off_surface += int(np.count_nonzero(sim.static_distance(world) > OFF_SURFACE_M))
        static_points += len(points)
        kept = pose.frame.valid_mask & ~np.asarray(pose.motion.moving, bool)
        if np.count_nonzero(kept) == len(points):
            moving_kept += int(np.count_nonzero(truth["moving_rows"] & kept))
        else:
            exact = False
    elapsed = time.perf_counter() - started
    if first is None:
        raise RuntimeError("the odometry gave no pose")
    world = _moved(the_map.points.astype(np.float64), first)
    global_distance = sim.static_distance(world)
    local_distance = sim.static_distance(_locally_corrected(world, estimated, corrections))
    return {
        "frames": float(poses),
        "map_points": float(len(world)),
        "within_5cm": _share(global_distance <= SURFACE_TOLERANCE_M),
        "median_distance_m": float(np.median(global_distance)) if len(world) else math.nan,
        "local_within_5cm": _share(local_distance <= SURFACE_TOLERANCE_M),
        "local_median_distance_m": float(np.median(local_distance)) if len(world) else math.nan,
        "end_error_m": float(np.linalg.norm(corrections[-1][:3, 3])),
        "moving_points": float(moving_points),
        "moving_in_map": (moving_kept if exact else off_surface) / moving_points if moving_points else 0.0,
        "moving_exact": float(exact),
        "static_points": float(static_points),
        "static_off_surface": off_surface / static_points if static_points else 0.0,
        "seconds": elapsed,
    }


def _share(flags: npt.NDArray[np.bool_]) -> float:
    return float(np.mean(flags)) if len(flags) else 0.0


def _moved(points: npt.NDArray[np.float64], matrix: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    moved: npt.NDArray[np.float64] = points @ matrix[:3, :3].T + matrix[:3, 3]
    return moved


def _locally_corrected(points: npt.NDArray[np.float64], estimated: list[npt.NDArray[np.float64]],
                       corrections: list[npt.NDArray[np.float64]]) -> npt.NDArray[np.float64]:
    """Each point moved by the correction of the estimated pose nearest to it."""
    positions = np.array([m[:3, 3] for m in estimated])
    out = np.empty_like(points)
    for start in range(0, len(points), 20_000):
        chunk = points[start:start + 20_000]
        nearest = np.argmin(((chunk[:, None, :] - positions[None, :, :]) ** 2).sum(axis=2), axis=1)
        for k in np.unique(nearest):
            rows = nearest == k
            out[start:start + 20_000][rows] = _moved(chunk[rows], corrections[k])
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--seconds", type=float, default=60.0, help="of the route (default 60)")
    parser.add_argument("--voxel-size", type=float, default=0.1, help="metres (default 0.1)")
    args = parser.parse_args()
    r = evaluate(args.seconds, args.voxel_size)
    print(f"route: {r['frames']:.0f} frames, {r['map_points']:.0f} map points at {args.voxel_size:g} m voxels, "
          f"odometry and map {r['seconds']:.1f} s ({r['frames'] / r['seconds'] / FRAME_RATE_HZ:.2f}x the "
          f"sensor's rate)")
    print(f"map points within {SURFACE_TOLERANCE_M * 100:.0f} cm of the true surfaces: globally "
          f"{r['within_5cm']:.1%} (median {r['median_distance_m'] * 100:.1f} cm; the last pose "
          f"{r['end_error_m']:.2f} m off), locally {r['local_within_5cm']:.1%} (median "
          f"{r['local_median_distance_m'] * 100:.1f} cm)")
    how = "point by point" if r["moving_exact"] else "at most: static points off the surfaces"
    print(f"moving objects' points in the map: {r['moving_in_map']:.2%} of {r['moving_points']:.0f} ({how}; "
          f"target <= 1 %)")
    print(f"static points more than {OFF_SURFACE_M * 100:.0f} cm off the true surfaces (true poses): "
          f"{r['static_off_surface']:.2%} of {r['static_points']:.0f}")


if __name__ == "__main__":
    main()
