"""halvex.odometry: where the sensor went, frame by frame, from scan matching aided by Doppler.

Each frame is deskewed by the motion layer (its own Doppler velocity, the turn rate of the
last steps), its moving points are left out, and the static rest is registered to a local map
by KISS-ICP, starting from a guess whose translation is the Doppler velocity integrated over
the frame interval. ICP then knows the rotation well, but its translation only as far as the
geometry pins it down: in a tunnel nothing tells one stretch of smooth wall from the next,
while every point's radial velocity still measures the speed along it. So ICP's translation
and the Doppler one are fused by information (see :func:`odometry`).
"""

from __future__ import annotations

import logging
import math
import os
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

import halvex_api

from . import _native
from ._extras import need
from ._frame import ROW_BITS, Frame
from ._motion import Motion, check_options, deskew, motion_of, unknown_motion

log = logging.getLogger("halvex")

Matrix = npt.NDArray[np.float64]

#: The options ``odometry`` takes (keyword arguments), with their meaning.
ODOMETRY_OPTIONS: dict[str, str] = {
    "max_range": "m; farther points are not registered (default 100)",
    "min_range": "m; nearer points are not registered (default 1)",
    "voxel_size": "m; the local map's voxel (default 0.5)",
    "max_points_per_voxel": "points the local map keeps per voxel (default 8)",
    "max_num_threads": "threads of the registration, 0 = every core (default 0)",
    "max_num_iterations": "ICP iterations per frame at most (default 20)",
    "refine_threshold": "m; a second ICP pass with this kernel after KISS-ICP's adaptive one, 0 = none "
    "(default 0.2)",
    "doppler_floor": "the Doppler velocity's standard deviation is at least this share of the speed "
    "(calibration bias; default 0.005)",
    "point_sigma": "m; point-to-plane standard deviation of one registered point against the map (default 0.2)",
    "degenerate_threshold": "points' worth of geometric information along the weakest direction "
    "below which a frame's geometry is degenerate (default 5)",
    "motion": "options of halvex.estimate_motion for frames that carry no motion (a dict)",
}

#: What each ``OdometryPose.status`` means.
ODOMETRY_STATUSES: dict[str, str] = {
    "ok": "registered; ICP and Doppler fused",
    "degenerate-geometry": "registered, but the geometry leaves a direction unconstrained: the Doppler "
    "velocity carried the translation along it",
    "no-doppler": "registered without a Doppler velocity for the step (this frame's or the previous one's "
    "estimate was degenerate): ICP fused with the predicted motion; a frame without a usable estimate of "
    "its own gives no static_points (its moving objects cannot be told from the world)",
    "degenerate-no-doppler": "neither geometry nor Doppler constrain the translation along a direction: "
    "that component is the prediction, not to be trusted",
    "no-points": "fewer than 100 valid static points in range: the pose is predicted from the previous "
    "motion (no static_points)",
}

_DEFAULTS: dict[str, float] = {
    "max_range": 100.0,
    "min_range": 1.0,
    "voxel_size": 0.5,
    "max_points_per_voxel": 8,
    "max_num_threads": 0,
    # The Doppler guess starts ICP close; along a direction the geometry leaves free it would
    # slide on for hundreds of iterations, a slide the fusion then discards anyway.
    "max_num_iterations": 20,
    "refine_threshold": 0.2,
    "doppler_floor": 0.005,
    "point_sigma": 0.2,
    "degenerate_threshold": 5.0,
}

# A predicted step (no registration) is uncertain by this share of its length, plus the
# rotation below, as standard deviations: so the covariance says a gap was bridged by a guess.
_PREDICTED_SHARE = 0.1
_PREDICTED_ROTATION = math.radians(1.0)
_PREDICTED_SPEED = 1.0  # m/s
# Fewer usable static points than this: the frame is not registered (a scan matcher on a
# handful of points finds whatever fits them).
_MIN_POINTS = 100
# The coarse pass's points: one per this many registration voxels.
_COARSE = 3.0
# Steps the turn rate is taken over (see _advance).
_TURN_WINDOW = 2
# The smallest Doppler velocity standard deviation (m/s): a perfect estimate still rounds.
_DOPPLER_SIGMA_MIN = 1e-3
# Normals from the forward and backward neighbours must agree this well (cosine) for a point
# to count as lying on a surface; corners and edges carry no plane direction.
_NORMAL_AGREEMENT = 0.95


@dataclass(frozen=True, eq=False)
class OdometryPose:
    """Where the sensor was at one frame (see :func:`odometry`).

    Attributes:
        index: the frame's index.
        time_ns: the frame's time (ns since the epoch); the pose refers to it.
        matrix: 4x4 float64, world ← sensor at ``time_ns``; the world is the first frame's
            sensor axes (x forward, y left, z up).
        covariance: 6x6 covariance of the pose's error, in world axes, ordered (x, y, z, rx,
            ry, rz): the position error in metres and the orientation error as a small
            rotation vector in radians, accumulated over every step since the first frame.
        motion: the frame's :class:`halvex.Motion` (its Doppler velocity and moving points).
        static_points: (N, 3) float32, the frame's valid points that do not move, deskewed to
            ``time_ns`` in the sensor's axes (``matrix`` takes them to the world); empty for
            a predicted frame ("no-points") and for a frame without a usable Doppler estimate
            of its own (its moving objects cannot be told from the world).
        gap: frames missing before this one (from the frame indices).
        status: what the pose rests on (``halvex.ODOMETRY_STATUSES`` says each): "ok",
            "degenerate-geometry", "no-doppler", "degenerate-no-doppler" or "no-points".
        step_covariance: 6x6 covariance of this frame's step from the previous pose (its
            translation in the previous sensor's axes, its rotation in this one's).
        geometric_information: the smallest eigenvalue of the registered points' Σ n·nᵀ, in
            points: how many perfectly placed points pin down the weakest direction.
        weak_direction: unit vector (sensor axes) of that weakest direction.
        source_frame: the frame the pose belongs to (also ``frame``).

    Example:
        >>> for pose in halvex.odometry("drive.hlvx"):  # doctest: +SKIP
        ...     world = pose.static_points @ pose.rotation.T + pose.position  # the frame in the map
        ...     sigma_xyz = np.sqrt(np.diag(pose.covariance)[:3])
    """

    index: int
    time_ns: int
    matrix: Matrix
    covariance: Matrix
    motion: Motion
    static_points: npt.NDArray[np.float32]
    gap: int
    status: str
    source_frame: Frame
    step_covariance: Matrix
    geometric_information: float = math.nan
    weak_direction: tuple[float, float, float] = (0.0, 0.0, 0.0)

    @property
    def frame(self) -> Frame:
        """The frame the pose belongs to (``source_frame``)."""
        return self.source_frame

    @property
    def position(self) -> npt.NDArray[np.float64]:
        """The sensor's position in the world, metres."""
        return self.matrix[:3, 3].copy()

    @property
    def rotation(self) -> npt.NDArray[np.float64]:
        """The 3x3 rotation world ← sensor."""
        return self.matrix[:3, :3].copy()

    @property
    def predicted(self) -> bool:
        """True when the pose was predicted rather than registered."""
        return self.status == "no-points"

    def __repr__(self) -> str:
        p = ", ".join(f"{c:.3f}" for c in self.matrix[:3, 3])
        gap = f", gap={self.gap}" if self.gap else ""
        return f"halvex.OdometryPose(index={self.index}, position=({p}) m, status={self.status!r}{gap})"


# -- rotations and rigid motions ------------------------------------------------------------------


def _hat(v: npt.ArrayLike) -> Matrix:
    x, y, z = np.asarray(v, np.float64)
    return np.array([[0.0, -z, y], [z, 0.0, -x], [-y, x, 0.0]])


def _rotation(rotvec: npt.ArrayLike) -> Matrix:
    """exp of a rotation vector (Rodrigues)."""
    w = np.asarray(rotvec, np.float64)
    theta = float(np.linalg.norm(w))
    k = _hat(w)
    if theta < 1e-8:
        return np.eye(3) + k + 0.5 * k @ k
    return np.eye(3) + math.sin(theta) / theta * k + (1.0 - math.cos(theta)) / theta**2 * (k @ k)


def _rotvec(rotation: Matrix) -> npt.NDArray[np.float64]:
    """log of a rotation matrix as a rotation vector."""
    cos = min(1.0, max(-1.0, (float(np.trace(rotation)) - 1.0) / 2.0))
    theta = math.acos(cos)
    w = np.array([rotation[2, 1] - rotation[1, 2], rotation[0, 2] - rotation[2, 0], rotation[1, 0] - rotation[0, 1]])
    if theta < 1e-8:
        return 0.5 * w
    if math.pi - theta < 1e-6:  # a half turn: the axis from the symmetric part
        axis = np.sqrt(np.clip((np.diag(rotation) + 1.0) / 2.0, 0.0, None))
        axis *= np.where(w >= 0, 1.0, -1.0)
        return theta * axis / max(float(np.linalg.norm(axis)), 1e-12)
    return theta / (2.0 * math.sin(theta)) * w


def _se3_exp(xi: npt.ArrayLike) -> Matrix:
    """exp of a twist (translation part, rotation part): a 4x4 rigid motion."""
    xi = np.asarray(xi, np.float64)
    rho, phi = xi[:3], xi[3:]
    theta = float(np.linalg.norm(phi))
    k = _hat(phi)
    if theta < 1e-8:
        v = np.eye(3) + 0.5 * k
    else:
        v = np.eye(3) + (1 - math.cos(theta)) / theta**2 * k + (theta - math.sin(theta)) / theta**3 * (k @ k)
    out = np.eye(4)
    out[:3, :3] = _rotation(phi)
    out[:3, 3] = v @ rho
    return out


def _inverse(m: Matrix) -> Matrix:
    out = np.eye(4)
    out[:3, :3] = m[:3, :3].T
    out[:3, 3] = -m[:3, :3].T @ m[:3, 3]
    return out


def _orthonormal(rotation: Matrix) -> Matrix:
    """The nearest rotation: products of many steps drift from orthogonality, which the
    registration rejects."""
    u, _, vt = np.linalg.svd(rotation)
    r = u @ vt
    if np.linalg.det(r) < 0:
        u[:, -1] *= -1
        r = u @ vt
    return np.asarray(r, np.float64)


def _rigid(rotation: Matrix, translation: npt.ArrayLike) -> Matrix:
    out = np.eye(4)
    out[:3, :3] = _orthonormal(rotation)
    out[:3, 3] = translation
    return out


# Sub-steps of the Doppler integration over one step: the midpoint rule's error for a turn
# of 0.05 rad per step is then below 10 µm.
_SUBSTEPS = 16


def _travel(
    velocities: npt.NDArray[np.float64], omega: npt.NDArray[np.float64], duration: float
) -> npt.NDArray[np.float64]:
    """The sensor's displacement over ``duration`` seconds, in its axes at the start, turning
    at ``omega``: the integral of R(ω s)·v(s), ``velocities`` being v (its own axes) at the
    middles of equal sub-steps."""
    n = len(velocities)
    s = (np.arange(n) + 0.5) * (duration / n)
    theta = float(np.linalg.norm(omega))
    if theta < 1e-12:
        return np.asarray(velocities.sum(axis=0) * (duration / n), np.float64)
    k = _hat(omega / theta)
    kv = velocities @ k.T
    kkv = kv @ k.T
    turned = velocities + np.sin(theta * s)[:, None] * kv + (1 - np.cos(theta * s))[:, None] * kkv
    return np.asarray(turned.sum(axis=0) * (duration / n), np.float64)


@dataclass(frozen=True)
class _Velocity:
    """A frame's velocity: its own axes at its reference time (the middle of the scan), with
    its acceleration held over the scan only (beyond it nothing says it went on)."""

    velocity: npt.NDArray[np.float64]
    acceleration: Optional[npt.NDArray[np.float64]]
    covariance: Matrix
    half_scan_s: float

    def at(self, offsets_s: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        """The velocity at these offsets from the reference time (s)."""
        v = np.repeat(self.velocity[None, :], len(offsets_s), axis=0)
        if self.acceleration is not None:
            held = np.clip(offsets_s, -self.half_scan_s, self.half_scan_s)
            v += held[:, None] * self.acceleration[None, :]
        return v


def _substeps(duration: float) -> npt.NDArray[np.float64]:
    return np.asarray((np.arange(_SUBSTEPS) + 0.5) * (duration / _SUBSTEPS), np.float64)


# -- geometry of one frame ------------------------------------------------------------------------


def _packed(indices: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    step = int(np.gcd.reduce(indices)) if indices.size else 1
    return indices // step if step > 1 else indices


def _normals(points: npt.NDArray[np.void], xyz: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Unit surface normals of the points (NaN where there is no surface to speak of), from
    their neighbours in the scan's range image: the normals from the forward and from the
    backward neighbours must agree, which rejects edges, corners and lone points."""
    rows = _packed(points["ring"].astype(np.int64))
    cols = _packed((points["point_index"] >> ROW_BITS).astype(np.int64))
    n_rows, n_cols = int(rows.max(initial=-1)) + 1, int(cols.max(initial=-1)) + 1
    grid = np.full((n_rows + 2, n_cols + 2, 3), np.nan)
    r, c = rows + 1, cols + 1
    grid[r, c] = xyz
    centre = grid[r, c]
    n1 = np.cross(grid[r, c + 1] - centre, grid[r + 1, c] - centre)
    n2 = np.cross(grid[r, c - 1] - centre, grid[r - 1, c] - centre)
    with np.errstate(invalid="ignore", divide="ignore"):
        n1 /= np.linalg.norm(n1, axis=1, keepdims=True)
        n2 /= np.linalg.norm(n2, axis=1, keepdims=True)
        agree = np.einsum("ij,ij->i", n1, n2)
    normals = n1 + n2
    with np.errstate(invalid="ignore", divide="ignore"):
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        normals[~(agree > _NORMAL_AGREEMENT)] = np.nan
    return normals


def _voxel_pick(xyz: npt.NDArray[np.float64], size: float) -> npt.NDArray[np.intp]:
    """One point per voxel of the given size (the first), as indices."""
    # One int64 key per voxel (21 bits an axis, ±10 km at 1 cm voxels): a flat unique is
    # far quicker than a row-wise one.
    cells = np.floor(xyz / size).astype(np.int64) + (1 << 20)
    keys = (cells[:, 0] << 42) | (cells[:, 1] << 21) | cells[:, 2]
    _, first = np.unique(keys, return_index=True)
    return np.sort(first)


def _information(
    xyz: npt.NDArray[np.float64], normals: npt.NDArray[np.float64]
) -> tuple[Matrix, float, npt.NDArray[np.float64]]:
    """The point-to-plane information of the points (6x6, unit point sigma, translation then
    rotation in the sensor's axes), the smallest eigenvalue of its translation block (the sum
    of n nᵀ) and that eigenvalue's direction."""
    ok = np.isfinite(normals).all(axis=1)
    n, p = normals[ok], xyz[ok]
    j = np.hstack([n, np.cross(p, n)])
    info = j.T @ j
    values, vectors = np.linalg.eigh(info[:3, :3])
    return info, float(values[0]), vectors[:, 0]


# -- sources --------------------------------------------------------------------------------------

Source = Union[str, "os.PathLike[str]", Iterable[Any]]


def _frames(source: Source) -> tuple[Iterator[Frame], Optional[Any]]:
    """The frames of anything halvex.open takes, or of an iterable of frames; and the source
    to close afterwards when it was opened here."""
    if isinstance(source, (str, os.PathLike)):
        from ._sources import open as open_source

        opened = open_source(source)
        return iter(opened), opened
    if isinstance(source, (Frame, halvex_api.HalvexFrame)):
        source = [source]
    if not isinstance(source, Iterable):
        raise TypeError(
            f"odometry takes a path, a halvex source or an iterable of frames, not {type(source).__name__}"
        )

    def wrap() -> Iterator[Frame]:
        for item in source:
            if isinstance(item, Frame):
                yield item
            elif isinstance(item, halvex_api.HalvexFrame):
                yield Frame(item)
            else:
                raise TypeError(f"odometry expected halvex.Frame objects, got {type(item).__name__}")

    return wrap(), None


# -- the estimator --------------------------------------------------------------------------------


def check_odometry_options(options: dict[str, Any]) -> dict[str, Any]:
    """The options with their defaults; TypeError naming an unknown one, ValueError for a bad
    value."""
    for name in options:
        if name not in ODOMETRY_OPTIONS:
            raise TypeError(f"unknown odometry option {name!r}; the options are: {', '.join(ODOMETRY_OPTIONS)}")
    merged: dict[str, Any] = dict(_DEFAULTS)
    merged.update(options)
    motion = merged.get("motion") or {}
    if not isinstance(motion, dict):
        raise TypeError(f"odometry option 'motion' takes a dict of estimate options, not {type(motion).__name__}")
    merged["motion"] = check_options(dict(motion))
    for name in ("max_range", "min_range", "voxel_size", "doppler_floor", "point_sigma", "degenerate_threshold",
                 "refine_threshold"):
        value = merged[name]
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
            raise ValueError(f"odometry option {name!r} must be a finite number of zero or more, got {value!r}")
    for name in ("max_range", "voxel_size", "point_sigma"):
        if not merged[name] > 0:
            raise ValueError(f"odometry option {name!r} must be above zero, got {merged[name]!r}")
    if not merged["min_range"] < merged["max_range"]:
        raise ValueError(
            f"odometry option 'min_range' ({merged['min_range']}) must be below 'max_range' ({merged['max_range']})"
        )
    for name in ("max_points_per_voxel", "max_num_threads", "max_num_iterations"):
        value = merged[name]
        least = 0 if name == "max_num_threads" else 1
        if isinstance(value, bool) or not isinstance(value, int) or value < least:
            raise ValueError(f"odometry option {name!r} must be a whole number, got {value!r}")
    return merged


class _Odometry:
    """The state carried from frame to frame: the last pose, the last step's motion, the local
    map and KISS-ICP's components.

    The chain runs from the middle of one scan to the middle of the next (each frame's
    reference time, where its Doppler velocity refers to): deskewed there, a turn rate that is
    a little off bends the scan evenly about its middle and leaves the registered pose
    unbiased, so the error does not enter the map. The pose at the frame's own time is then
    the reference pose moved back over half a scan."""

    def __init__(self, options: dict[str, Any]) -> None:
        # KISS-ICP's own pieces, driven here rather than through its KissICP class: the
        # deskew, the moving mask and the guess are halvex's.
        purpose = "halvex.odometry"
        config_module = need("kiss_icp.config", "map", purpose)
        mapping = need("kiss_icp.mapping", "map", purpose)
        registration = need("kiss_icp.registration", "map", purpose)
        threshold = need("kiss_icp.threshold", "map", purpose)
        voxelization = need("kiss_icp.voxelization", "map", purpose)

        self.o = options
        config = config_module.KISSConfig()
        config.data.max_range = float(options["max_range"])
        config.data.min_range = float(options["min_range"])
        config.data.deskew = False
        config.mapping.voxel_size = float(options["voxel_size"])
        config.mapping.max_points_per_voxel = int(options["max_points_per_voxel"])
        config.registration.max_num_threads = int(options["max_num_threads"])
        config.registration.max_num_iterations = int(options["max_num_iterations"])
        self.config = config
        self.voxel_down_sample = voxelization.voxel_down_sample
        self.local_map = mapping.get_voxel_hash_map(config)
        self.registration = registration.get_registration(config)
        self.threshold = threshold.get_threshold_estimator(config)

        self.pose = np.eye(4)  # world ← sensor at the last frame's reference time
        self.covariance = np.zeros((6, 6))
        self.last_index: Optional[int] = None
        self.last_time_ns = 0
        self.last_reference_ns = 0
        self.offset_ns = 0  # the last reference time's offset from its frame time
        self.model: Optional[_Velocity] = None  # the last frame's Doppler velocity, if usable
        self.carried = np.zeros(3)  # the last step's mean velocity (its end's axes), m/s
        self.omega = np.zeros(3)  # the turn rate, rad/s, sensor axes
        self.steps: list[tuple[Matrix, float]] = []  # the last steps' rotations and durations

    # -- one frame -------------------------------------------------------------------------------

    def add(self, frame: Frame) -> OdometryPose:
        motion = self._motion_of(frame)
        first = self.last_index is None
        gap = 0
        if not first:
            assert self.last_index is not None
            if frame.time_ns <= self.last_time_ns:
                raise ValueError(
                    f"frame {frame.index} (time {frame.time_ns} ns) is not after frame {self.last_index} "
                    f"(time {self.last_time_ns} ns): odometry needs frames in time order"
                )
            gap = max(0, frame.index - self.last_index - 1)
        usable = not motion.degenerate and all(math.isfinite(c) for c in motion.velocity)

        points = frame.to_numpy()
        valid = points["drop_reason"] == 1
        if usable:
            offset_ns = motion.reference_offset_ns
        elif np.any(valid):
            times = points["t"][valid]
            offset_ns = (int(times.min()) + int(times.max())) // 2
        else:
            offset_ns = self.offset_ns
        reference_ns = frame.time_ns + offset_ns
        dt = 0.0 if first else (reference_ns - self.last_reference_ns) * 1e-9
        if not first and not dt > 0:
            dt = (frame.time_ns - self.last_time_ns) * 1e-9  # a reference inside the last scan
        half_scan_s = max(offset_ns * 1e-9, 1e-6)
        model = (
            _Velocity(
                np.asarray(motion.velocity, np.float64),
                None if motion.acceleration is None else np.asarray(motion.acceleration, np.float64),
                np.asarray(motion.covariance, np.float64),
                half_scan_s,
            )
            if usable
            else None
        )
        own = model or _Velocity(self.carried, None, np.zeros((3, 3)), half_scan_s)

        static = valid & ~np.asarray(motion.moving, bool) if usable else valid
        if usable:
            deskewed = deskew(frame, motion, angular_velocity=_triple(self.omega))
        elif np.count_nonzero(valid) >= _MIN_POINTS:
            deskewed = _native.deskew_points(
                frame.raw, velocity=_triple(own.velocity), reference_offset_ns=offset_ns,
                angular_velocity=_triple(self.omega),
            )
        else:
            deskewed = points
        xyz = np.column_stack([deskewed["x"], deskewed["y"], deskewed["z"]]).astype(np.float64)
        finite = np.asarray(np.isfinite(xyz).all(axis=1), bool)
        static &= finite
        distance = np.linalg.norm(np.where(finite[:, None], xyz, 0.0), axis=1)
        in_range = static & (distance >= self.o["min_range"]) & (distance <= self.o["max_range"])
        # From the frame's time to its reference time: the pose at the frame's time is the
        # reference pose moved back by this.
        to_reference = self._half_scan(own, offset_ns * 1e-9)

        weakest = math.nan
        weak = np.zeros(3)
        registered = np.count_nonzero(in_range) >= _MIN_POINTS
        fused = usable
        if first:
            # The world is the first frame's sensor axes at its own time.
            new_pose = to_reference.copy()
            step_covariance = np.zeros((6, 6))
        elif not registered:
            step, step_covariance, fused = self._predicted_step(model, dt, gap)
            new_pose = self.pose @ step
        else:
            new_pose, step_covariance, weakest, weak, fused = self._register(
                xyz[in_range], deskewed[in_range], model, dt, gap
            )

        if registered:
            sample = self.voxel_down_sample(xyz[in_range], self.config.mapping.voxel_size * 0.5)
            if not first:
                guess = self.pose @ self._guess_step(model, dt, gap)
                self.threshold.update_model_deviation(_inverse(guess) @ new_pose)
            self.local_map.update(sample, new_pose)
            degenerate = not first and not (weakest >= self.o["degenerate_threshold"])
            if usable and fused:
                status = "degenerate-geometry" if degenerate else "ok"
            else:
                status = "degenerate-no-doppler" if degenerate else "no-doppler"
        else:
            status = "no-points"

        step = np.eye(4) if first else _inverse(self.pose) @ new_pose
        self._advance(frame, model, step, dt, step_covariance, reference_ns, offset_ns)
        self.pose = new_pose
        matrix = np.eye(4) if first else new_pose @ _inverse(to_reference)
        if registered and usable:
            # Into the frame's own axes: world ← frame time ← reference time is the reference pose.
            static_points = (xyz[static] @ to_reference[:3, :3].T + to_reference[:3, 3]).astype(np.float32)
        else:
            static_points = np.empty((0, 3), np.float32)
        return OdometryPose(
            index=frame.index,
            time_ns=frame.time_ns,
            matrix=matrix,
            covariance=self._world_covariance(),
            motion=motion,
            static_points=static_points,
            gap=gap,
            status=status,
            source_frame=frame,
            step_covariance=step_covariance,
            geometric_information=weakest,
            weak_direction=(float(weak[0]), float(weak[1]), float(weak[2])),
        )

    def _motion_of(self, frame: Frame) -> Motion:
        if frame.motion is not None or not self.o["motion"]:
            return motion_of(frame)
        from ._motion import estimate_motion

        try:
            return estimate_motion(frame, **self.o["motion"])
        except ValueError as e:
            return unknown_motion(frame, str(e))

    def _half_scan(self, own: _Velocity, offset_s: float) -> Matrix:
        """The sensor's motion from the frame's time to its reference time, in its axes at the
        frame's time."""
        s = _substeps(offset_s)
        return _rigid(_rotation(self.omega * offset_s), _travel(own.at(s - offset_s), self.omega, offset_s))

    # -- the step from the last reference time to this one --------------------------------------

    def _doppler_step(
        self, model: Optional[_Velocity], omega: npt.NDArray[np.float64], dt: float
    ) -> tuple[npt.NDArray[np.float64], Matrix, bool]:
        """The step's translation from the Doppler velocities of the frames at both its ends
        (each for its half; one alone for all when the other has none), its covariance, and
        whether any Doppler velocity took part. Without either: the last step's velocity, as
        uncertain as a guess."""
        s = _substeps(dt)
        before, after = self.model, model
        if before is None and after is None:
            velocities = np.repeat(self.carried[None, :], len(s), axis=0)
            t = _travel(velocities, omega, dt)
            return t, np.eye(3) * _guess_sigma(t, dt) ** 2, False
        if before is not None and after is not None:
            velocities = np.where((s < dt / 2)[:, None], before.at(s), after.at(s - dt))
            shares = [(before, dt / 2), (after, dt / 2)]
        else:
            only = before if before is not None else after
            assert only is not None
            velocities = only.at(s) if only is before else only.at(s - dt)
            shares = [(only, dt)]
        t = _travel(velocities, omega, dt)
        r_mid = _rotation(omega * dt / 2)
        covariance = np.zeros((3, 3))
        covered = 0.0
        for v, share in shares:
            speed = float(np.linalg.norm(v.velocity))
            floor = max(self.o["doppler_floor"] * speed, _DOPPLER_SIGMA_MIN)
            covariance += share**2 * (v.covariance + floor**2 * np.eye(3))
            covered += 2 * v.half_scan_s
        # Across a gap the time no frame saw is a guess.
        beyond = max(0.0, dt - covered)
        if beyond > 0:
            speed = float(np.linalg.norm(t)) / dt
            covariance += (_PREDICTED_SHARE * speed * beyond) ** 2 * np.eye(3)
        return t, np.asarray(r_mid @ covariance @ r_mid.T, np.float64), True

    def _guess_step(self, model: Optional[_Velocity], dt: float, gap: int) -> Matrix:
        """The guess: the turn rate over the real time step, the translation the Doppler
        velocities integrated along that turn."""
        t, _, _ = self._doppler_step(model, self.omega, dt)
        return _rigid(_rotation(self.omega * dt), t)

    def _predicted_step(self, model: Optional[_Velocity], dt: float, gap: int) -> tuple[Matrix, Matrix, bool]:
        """A frame that cannot be registered: the guess, as uncertain as a guess."""
        step = self._guess_step(model, dt, gap)
        covariance = np.diag([_guess_sigma(step[:3, 3], dt) ** 2] * 3 + [_PREDICTED_ROTATION**2] * 3)
        return step, covariance, False

    def _register(
        self,
        xyz: npt.NDArray[np.float64],
        points: npt.NDArray[np.void],
        model: Optional[_Velocity],
        dt: float,
        gap: int,
    ) -> tuple[Matrix, Matrix, float, npt.NDArray[np.float64], bool]:
        """ICP from the guess, then the fusion with the Doppler translation: the new pose, the
        step's covariance, the geometric information's weakest eigenvalue and direction, and
        whether Doppler took part."""
        voxel = self.config.mapping.voxel_size
        source = self.voxel_down_sample(self.voxel_down_sample(xyz, voxel * 0.5), voxel * 1.5)
        sigma = self.threshold.get_threshold()
        refine = float(self.o["refine_threshold"])
        guess = self.pose @ self._guess_step(model, dt, gap)
        if 0 < refine < sigma:
            # KISS-ICP's adaptive threshold has to be wide enough for a turn that starts
            # between two frames, which lets wrong far correspondences into the rotation: a
            # coarse pass with it finds the pose, a fine pass with a narrow one settles it.
            guess = self._align(self.voxel_down_sample(source, voxel * _COARSE), guess, sigma)
            sigma = refine
        icp_pose = self._align(source, guess, sigma)

        # The geometry's information: point-to-plane, one point per registration voxel.
        normals = _normals(points, xyz)
        pick = _voxel_pick(xyz, voxel * 1.5)
        geometric, weakest, weak = _information(xyz[pick], normals[pick])
        information = geometric / self.o["point_sigma"] ** 2
        # A little rotation information keeps the system solvable for a frame whose normals
        # all fail (nothing but edges): ICP's rotation then stands as it is.
        information[3:, 3:] += np.eye(3) * 1e-6

        icp_step = _inverse(self.pose) @ icp_pose
        r_step = icp_step[:3, :3]
        # The Doppler step along ICP's own rotation of this interval, in the previous axes.
        t_doppler, sigma_doppler, fused = self._doppler_step(model, _rotvec(r_step) / dt, dt)
        # ICP's translation information with its rotation free (the Schur complement), turned
        # into the previous axes like the step's translation.
        covariance_icp = np.linalg.inv(information)
        info_icp = r_step @ np.linalg.inv(covariance_icp[:3, :3]) @ r_step.T
        info_doppler = np.linalg.inv(sigma_doppler)
        t_covariance = np.linalg.inv(info_icp + info_doppler)
        t_fused = t_covariance @ (info_icp @ icp_step[:3, 3] + info_doppler @ t_doppler)
        # ICP found its rotation together with its translation: where the geometry ties the
        # two (a turn against walls met at an angle), moving the translation moves the
        # rotation with it, by the geometry's own correlation between them.
        rho = r_step.T @ (t_fused - icp_step[:3, 3])
        phi = covariance_icp[3:, :3] @ np.linalg.solve(covariance_icp[:3, :3], rho)
        new_pose = icp_pose @ _se3_exp(np.concatenate([rho, phi]))
        new_pose[:3, :3] = _orthonormal(new_pose[:3, :3])
        # The step's covariance: the fused translation, ICP's rotation.
        covariance = self._step_covariance(covariance_icp, r_step)
        covariance[:3, :3] = t_covariance
        covariance[:3, 3:] = covariance[3:, :3] = 0.0
        return new_pose, covariance, weakest, weak, fused

    def _align(self, points: npt.NDArray[np.float64], guess: Matrix, sigma: float) -> Matrix:
        """KISS-ICP against the local map from the guess, correspondences within 3 sigma."""
        pose: Matrix = self.registration.align_points_to_map(
            points=points,
            voxel_map=self.local_map,
            initial_guess=guess,
            max_correspondance_distance=3 * sigma,
            kernel=sigma,
        )
        return pose

    @staticmethod
    def _step_covariance(local: Matrix, r_step: Matrix) -> Matrix:
        """From the new pose's own axes to the step's: translation in the previous axes."""
        j = np.eye(6)
        j[:3, :3] = r_step
        return j @ local @ j.T

    def _advance(
        self,
        frame: Frame,
        model: Optional[_Velocity],
        step: Matrix,
        dt: float,
        step_covariance: Matrix,
        reference_ns: int,
        offset_ns: int,
    ) -> None:
        """Carries the covariance over the step and keeps the motion for the next one."""
        if self.last_index is not None and dt > 0:
            # p' = p + R t, R' = R·R_step: the position takes the orientation's error along
            # the step's lever; the step's own errors are turned into the world.
            rotation = self.pose[:3, :3]
            f = np.eye(6)
            f[:3, 3:] = -_hat(rotation @ step[:3, 3])
            g = np.zeros((6, 6))
            g[:3, :3] = rotation
            g[3:, 3:] = rotation @ step[:3, :3]
            self.covariance = f @ self.covariance @ f.T + g @ step_covariance @ g.T
            # The turn rate deskews the next frame and guesses its rotation; a rate from one
            # step feeds its own error back (a scan deskewed with too fast a turn registers
            # too slow a one), so it is taken over the last two steps.
            self.steps.append((step[:3, :3].copy(), dt))
            del self.steps[:-_TURN_WINDOW]
            rotation = np.eye(3)
            for r, _ in self.steps:
                rotation = rotation @ r
            self.omega = _rotvec(rotation) / sum(d for _, d in self.steps)
            self.carried = _inverse_travel(step, dt)
        if model is not None:
            self.carried = model.velocity
        self.model = model
        self.last_index = frame.index
        self.last_time_ns = frame.time_ns
        self.last_reference_ns = reference_ns
        self.offset_ns = offset_ns

    def _world_covariance(self) -> Matrix:
        return 0.5 * (self.covariance + self.covariance.T)


def _guess_sigma(translation: npt.NDArray[np.float64], dt: float) -> float:
    """The standard deviation of a step that is a guess: a share of its length, and at least
    what a change of speed could make of it (so that a guess of standing still is no
    certainty)."""
    return max(_PREDICTED_SHARE * float(np.linalg.norm(translation)), _PREDICTED_SPEED * dt)


def _triple(v: npt.NDArray[np.float64]) -> tuple[float, float, float]:
    return (float(v[0]), float(v[1]), float(v[2]))


def _inverse_travel(step: Matrix, dt: float) -> npt.NDArray[np.float64]:
    """The body velocity that, turning along the step's rotation, covers its translation."""
    omega = _rotvec(step[:3, :3]) / dt
    ones = np.ones((_SUBSTEPS, 1))
    # The integral is linear in a constant velocity: solve it column by column.
    m = np.column_stack([_travel(ones * axis[None, :], omega, dt) for axis in np.eye(3)])
    return np.asarray(np.linalg.solve(m, step[:3, 3]), np.float64)


def odometry(source: Source, **options: Any) -> Iterator[OdometryPose]:
    """The sensor's pose at every frame of a source, from scan matching aided by Doppler.

    Every frame is deskewed by the motion layer (its Doppler velocity and the turn rate of the
    last two steps) to the middle of its scan, where its velocity refers to; its moving points
    (the motion layer's mask) are left out of registration and map, and the static rest is
    registered to a local map by KISS-ICP: a coarse pass with KISS-ICP's adaptive threshold
    from a guess (the previous pose moved by the Doppler velocities integrated over the
    interval, each frame's for its half, turned at the last turn rate), then a fine pass with
    a narrow kernel (``refine_threshold``). The pose at the frame's own time is the registered
    one moved back over half a scan; ``static_points`` are moved the same way, so the map
    (``matrix`` times ``static_points``) is exactly what was registered.

    Fusion: ICP gives the rotation (one Doppler sensor cannot see rotation) and a translation
    whose information comes from the geometry: the point-to-plane information of one
    registered point per voxel (n its surface normal from the scan's range image, p its
    position: the sum of [n, p x n][n, p x n]ᵀ over point_sigma²), of which the translation's
    share with the rotation left free counts. The Doppler velocity, integrated along ICP's
    rotation over the interval, measures the same step's translation with the motion
    estimate's covariance, floored at ``doppler_floor`` (0.5 %) of the speed for calibration
    bias. The two translations are averaged weighted by their information matrices: along a
    tunnel the walls' normals say nothing about the axis and Doppler carries it; in rich
    geometry both count. Where the geometry ties rotation and translation together, the
    rotation follows the translation's correction by that correlation (the conditional mean
    under the same point-to-plane model). A frame whose weakest geometric eigenvalue (the
    sum of n nᵀ, in points) is below ``degenerate_threshold`` is flagged
    "degenerate-geometry". A step without a Doppler velocity is fused the same way with the
    previous step's motion, weighted as the guess it is.

    Bad input: one frame gives one identity pose; skipped frame indices are reported in
    ``gap`` and bridged by the motion predicted over the real time step; a frame without
    valid points (fewer than 100 static ones in range) is predicted ("no-points") and gives
    no static points; a frame without a usable Doppler velocity is registered without it
    ("no-doppler") and gives no static points (its moving objects cannot be told from the
    world).

    Args:
        source: a path (anything :func:`halvex.open` takes), a halvex source or an iterable
            of :class:`halvex.Frame`. A path is opened and closed here; a source is not closed.
        options: see ``halvex.ODOMETRY_OPTIONS``, e.g. ``max_range=80``, ``max_num_threads=1``.

    Yields:
        One :class:`halvex.OdometryPose` per frame, in order.

    Raises:
        TypeError: an unknown option (naming it) or a source that holds no frames.
        ValueError: a bad option value, or frames whose times do not increase.
        ImportError: KISS-ICP is missing (the ``map`` extra).

    Example:
        >>> for pose in halvex.odometry("drive.hlvx"):  # doctest: +SKIP
        ...     print(pose.index, pose.matrix[:3, 3], pose.status)
    """
    checked = check_odometry_options(dict(options))
    frames, opened = _frames(source)
    return _run(frames, opened, checked)


def _run(frames: Iterator[Frame], opened: Optional[Any], options: dict[str, Any]) -> Iterator[OdometryPose]:
    from ._rig import MergedFrame

    try:
        state = _Odometry(options)
        for frame in frames:
            if isinstance(frame, MergedFrame):
                raise TypeError("odometry follows one sensor's scans: a rig's merged frames hold several; "
                                "give one sensor's recording or frames")
            yield state.add(frame)
    finally:
        if opened is not None:
            opened.close()
