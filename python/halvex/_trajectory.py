"""Trajectories as text files other odometry tools read and score: TUM (``time tx ty tz qx qy qz
qw``, one pose a line, time in seconds) and KITTI (the 3x4 upper part of each 4x4 pose, row by
row, twelve numbers a line, no time).

Both hold world←sensor poses: a point p in the sensor's axes is at ``R p + t`` in the world.
Times are written from the integer nanoseconds, digit for digit, so that a pose can be matched
to its frame again; the quaternion comes from pyquaternion (which KISS-ICP brings along)."""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass
from typing import IO, Optional

import numpy as np
import numpy.typing as npt

from ._extras import need

TRAJECTORY_FORMATS = ("tum", "kitti")


def quaternion_xyzw(rotation: npt.NDArray[np.float64]) -> tuple[float, float, float, float]:
    pyquaternion = need("pyquaternion", "map", "writing a TUM trajectory")
    # Poses chained over many frames drift from orthonormal by rounding: project back first, so
    # the conversion's own orthonormality check judges the rotation, not the rounding.
    u, _, vt = np.linalg.svd(rotation)
    nearest = u @ vt
    if np.linalg.det(nearest) < 0:
        raise ValueError(f"the pose's rotation is a reflection, not a rotation:\n{rotation}")
    q = pyquaternion.Quaternion(matrix=nearest, atol=1e-6)
    w, x, y, z = (float(c) for c in q.elements)
    if w < 0:  # one sign for the same rotation, so files compare line by line
        w, x, y, z = -w, -x, -y, -z
    return x, y, z, w


def rotation_vector(rotation: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The rotation as axis times angle (rad)."""
    pyquaternion = need("pyquaternion", "map", "turning a rotation into an angle")
    x, y, z, w = quaternion_xyzw(rotation)
    q = pyquaternion.Quaternion(w, x, y, z)
    return np.asarray(q.axis, np.float64) * float(q.angle)


def _seconds(time_ns: int) -> str:
    sign = "-" if time_ns < 0 else ""
    whole, fraction = divmod(abs(int(time_ns)), 1_000_000_000)
    return f"{sign}{whole}.{fraction:09d}"


def pose_line(fmt: str, time_ns: int, matrix: npt.NDArray[np.float64]) -> str:
    """One pose as a line of the trajectory format `fmt` ("tum" or "kitti"), with its newline."""
    m = np.asarray(matrix, dtype=np.float64)
    if m.shape != (4, 4) or not np.isfinite(m).all():
        raise ValueError(f"a pose is a finite 4x4 matrix, got shape {m.shape} at time {_seconds(time_ns)} s")
    if fmt == "kitti":
        return " ".join(f"{v:.9g}" for v in m[:3, :4].reshape(-1)) + "\n"
    if fmt != "tum":
        raise ValueError(f"unknown trajectory format {fmt!r}; known: {', '.join(TRAJECTORY_FORMATS)}")
    qx, qy, qz, qw = quaternion_xyzw(m[:3, :3])
    tx, ty, tz = m[:3, 3]
    return f"{_seconds(time_ns)} {tx:.6f} {ty:.6f} {tz:.6f} {qx:.9f} {qy:.9f} {qz:.9f} {qw:.9f}\n"


def write_poses(f: IO[str], fmt: str, poses: Iterable[tuple[int, npt.NDArray[np.float64]]]) -> int:
    """Writes (time_ns, 4x4 matrix) pairs as lines of `fmt`; returns how many."""
    count = 0
    for time_ns, matrix in poses:
        f.write(pose_line(fmt, time_ns, matrix))
        count += 1
    return count


@dataclass(frozen=True)
class Trajectory:
    """A trajectory read back: positions (N, 3) in metres, times in seconds (None for KITTI)."""

    positions: npt.NDArray[np.float64]
    times_s: Optional[npt.NDArray[np.float64]]
    format: str


def read_trajectory(path: str) -> Trajectory:
    """A TUM or KITTI trajectory file; the format is told by the number of columns (8 or 12).
    Comment lines (``#``) and blank lines are skipped; anything else is an error naming the line."""
    rows: list[list[float]] = []
    width = 0
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                text = line.strip()
                if not text or text.startswith("#"):
                    continue
                try:
                    values = [float(v) for v in text.split()]
                except ValueError:
                    raise ValueError(f"{path}:{number}: not a line of numbers: {text[:60]!r}") from None
                if len(values) not in (8, 12) or (width and len(values) != width):
                    expected = f"{width}" if width else "8 (TUM: time tx ty tz qx qy qz qw) or 12 (KITTI: 3x4 pose)"
                    raise ValueError(f"{path}:{number}: {len(values)} numbers, expected {expected}")
                width = len(values)
                rows.append(values)
    except UnicodeDecodeError:
        raise ValueError(f"{path} is not a text trajectory (TUM or KITTI)") from None
    if not rows:
        raise ValueError(f"{path} holds no pose")
    table = np.array(rows, dtype=np.float64)
    if not np.isfinite(table).all():
        raise ValueError(f"{path} holds a pose that is not finite")
    if width == 8:
        return Trajectory(table[:, 1:4], table[:, 0], "tum")
    return Trajectory(table[:, [3, 7, 11]], None, "kitti")


def trajectory_format(path: str, fmt: Optional[str]) -> str:
    """The format to write `path` in: `fmt` when given, else TUM."""
    if fmt is None:
        return "tum"
    fmt = fmt.lower()
    if fmt not in TRAJECTORY_FORMATS:
        raise ValueError(f"unknown trajectory format {fmt!r} for {os.fspath(path)}; known: "
                         f"{', '.join(TRAJECTORY_FORMATS)}")
    return fmt
