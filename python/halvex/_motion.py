"""halvex.estimate_motion and halvex.deskew: what a frame's radial velocities say about the
sensor's own motion.

Conventions, the frames' own: sensor axes x forward, y left, z up; a point's radial velocity
is the rate of change of its range, negative when it approaches. A static point in direction
``d`` seen from a sensor moving at ``v`` has radial velocity ``-d·v``: driving forward at
10 m/s, the wall ahead reads -10 m/s. Rotation cannot be seen in one sensor's radial
velocities, so an angular velocity is only ever an input (e.g. from an IMU).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from . import _native
from ._frame import POINT_DTYPE, Frame

Vector = tuple[float, float, float]

#: The options ``estimate_motion`` takes (keyword arguments), with their meaning.
MOTION_OPTIONS: dict[str, str] = {
    "acceleration": '"auto" (fitted when the frame shows it), "never" or "always"',
    "acceleration_significance": "chi-square (3 dof) above which auto fits the acceleration",
    "reference_offset_ns": "the time the velocity refers to, ns after the frame time "
    "(default: the middle of the valid points' times)",
    "min_valid_points": "fewer valid points: flagged degenerate",
    "max_velocity_sigma": "m/s; a component less certain than this: flagged degenerate",
    "min_direction_spread": "smallest eigenvalue of the mean d·dᵀ below which a component is unobservable",
    "consensus_threshold": "m/s; points this close to a candidate velocity's prediction count for it",
    "static_sigmas": "residual standard deviations within which a point is static",
    "noise_floor": "m/s; the smallest residual noise the static gate assumes",
    "moving_sigmas": "a point moves beyond this many residual standard deviations",
    "moving_min_threshold": "m/s; the smallest threshold of the moving mask",
    "moving_range_coefficient": "m/s per metre of range added to the moving threshold",
    "moving_threshold": "m/s; a fixed threshold of the moving mask instead of the sigmas",
}


@dataclass(frozen=True, eq=False)
class Motion:
    """The sensor's motion estimated from one frame (see :func:`estimate_motion`).

    Attributes:
        velocity: m/s, sensor axes, at ``time_ns``.
        covariance: its 3x3 covariance, (m/s)²; large along a component the frame cannot see.
        acceleration: m/s², sensor axes, when fitted; None otherwise.
        time_ns: the time ``velocity`` refers to (ns since the epoch, the frame's clock).
        moving: one entry per row of ``frame.to_numpy()``: True where the point's radial
            velocity disagrees with the static world; False for invalid points.
        static_count: points the final fit used.
        valid_count: valid points with finite fields.
        residual_rms: m/s, of the static points' radial-velocity residuals.
        degenerate: True when the estimate is not to be trusted (see ``reason``).
        reason: why ("" for a sound estimate), e.g. "weak geometry: ...".
        weak_direction: unit vector of the least observable velocity component.
        frame_time_ns: the frame's time (``time_ns`` is this plus ``reference_offset_ns``).
        angular_velocity: rad/s (roll, pitch, yaw about the vehicle's x, y, z axes) from
            several sensors on one vehicle (:func:`estimate_rig_motion`); a component the
            rig cannot see is NaN, and the whole is None when it sees no rotation at all
            (one sensor, or a single Doppler sensor's own :func:`estimate_motion`).
        angular_observable: per axis (roll, pitch, yaw), whether ``angular_velocity`` gives it.
        unobservable_axes: unit directions (vehicle axes) of the rotations the rig cannot
            see: about the line through two sensors, every direction for one sensor. Each is
            taken up by the vehicle axis it leans on most (roll for a front and a rear
            sensor), whose rate the other axes and the linear velocity take as zero.
        unobservable_velocity: per entry of ``unobservable_axes``, how much ``velocity`` (m/s)
            would change for 1 rad/s of that rotation, which no sensor would notice (about
            0.5 m/s per rad/s of roll for two sensors half a metre above the origin).
        rig_covariance: the 6x6 covariance of (velocity, angular_velocity) of a rig's
            estimate; huge along what it cannot see. None for one sensor's own estimate.
        sensors_used: the rig's sensor indices whose frames entered the estimate.
        sensor_moving: each rig sensor's moving mask (rows of its frame), None for a
            sensor without a frame; ``moving`` is the present ones concatenated.
    """

    velocity: Vector
    covariance: npt.NDArray[np.float64]
    acceleration: Optional[Vector]
    time_ns: int
    moving: npt.NDArray[np.bool_]
    static_count: int
    valid_count: int
    residual_rms: float
    degenerate: bool
    reason: str
    weak_direction: Vector = (0.0, 0.0, 0.0)
    frame_time_ns: int = 0
    acceleration_covariance: Optional[npt.NDArray[np.float64]] = field(default=None, repr=False)
    angular_velocity: Optional[Vector] = None
    angular_observable: tuple[bool, bool, bool] = (False, False, False)
    unobservable_axes: tuple[Vector, ...] = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))
    unobservable_velocity: tuple[Vector, ...] = ()
    rig_covariance: Optional[npt.NDArray[np.float64]] = field(default=None, repr=False)
    sensors_used: tuple[int, ...] = ()
    sensor_moving: tuple[Optional[npt.NDArray[np.bool_]], ...] = field(default=(), repr=False)

    @property
    def speed(self) -> float:
        """The length of ``velocity``, m/s."""
        return math.sqrt(sum(c * c for c in self.velocity))

    @property
    def sigma(self) -> Vector:
        """The standard deviations of the velocity's components (from ``covariance``), m/s."""
        d = np.sqrt(np.clip(np.diag(self.covariance), 0.0, None))
        return (float(d[0]), float(d[1]), float(d[2]))

    @property
    def yaw_rate_observable(self) -> bool:
        """Whether ``angular_velocity`` gives the yaw rate (about the vehicle's z axis)."""
        return self.angular_observable[2]

    @property
    def yaw_rate(self) -> Optional[float]:
        """The yaw rate, rad/s, when observable; None otherwise."""
        if self.angular_velocity is None or not self.angular_observable[2]:
            return None
        return self.angular_velocity[2]

    @property
    def moving_count(self) -> int:
        """Points marked moving."""
        return int(np.count_nonzero(self.moving))

    @property
    def moving_share(self) -> float:
        """Moving points as a share of the valid ones (0 when none is valid)."""
        return self.moving_count / self.valid_count if self.valid_count else 0.0

    @property
    def reference_offset_ns(self) -> int:
        """``time_ns`` minus the frame time."""
        return self.time_ns - self.frame_time_ns

    def __repr__(self) -> str:
        v = ", ".join(f"{c:.3f}" for c in self.velocity)
        flag = f", degenerate: {self.reason}" if self.degenerate else ""
        turn = ""
        if self.angular_velocity is not None:
            w = ", ".join("?" if math.isnan(c) else f"{c:.4f}" for c in self.angular_velocity)
            turn = f", angular_velocity=({w}) rad/s"
        return (
            f"halvex.Motion(velocity=({v}) m/s, speed={self.speed:.3f} m/s{turn}, moving={self.moving_count}/"
            f"{self.valid_count}, residual_rms={self.residual_rms:.4f} m/s{flag})"
        )


def _vector(name: str, value: Optional[Sequence[float]]) -> Optional[Vector]:
    if value is None:
        return None
    try:
        values = [float(c) for c in value]
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be three numbers (x, y, z), not {value!r}") from None
    if len(values) != 3:
        raise ValueError(f"{name} must be three numbers (x, y, z), got {len(values)}")
    if not all(math.isfinite(c) for c in values):
        raise ValueError(f"{name} must be finite, got {tuple(values)}")
    return (values[0], values[1], values[2])


def _check_frame(frame: Frame) -> Frame:
    if not isinstance(frame, Frame):
        raise TypeError(f"expected a halvex.Frame, not {type(frame).__name__}")
    return frame


def estimate_motion(frame: Frame, **options: Any) -> Motion:
    """The sensor's velocity from one frame's radial velocities, and which points move.

    The velocity is estimated robustly from the static world (moving objects may be a third
    or more of the points; the same frame gives the same result), with an acceleration term
    when the frame shows one. A frame whose geometry or point count cannot pin the velocity
    down gives a Motion flagged ``degenerate`` with a ``reason``, never a confident number.

    A :class:`halvex.MergedFrame` gives the vehicle's motion from all its sensors together
    (see :func:`estimate_rig_motion`).

    Args:
        frame: a :class:`halvex.Frame` or :class:`halvex.MergedFrame`.
        options: see ``halvex.MOTION_OPTIONS``, e.g. ``acceleration="never"``,
            ``moving_threshold=0.3``.

    Raises:
        TypeError: an unknown option, naming it.
        ValueError: a frame without valid points, a valid point with a non-finite field, or a
            bad option value.

    Example:
        >>> motion = halvex.estimate_motion(frame)  # doctest: +SKIP
        >>> motion.velocity, motion.moving.sum(), motion.degenerate
    """
    _check_frame(frame)
    from ._rig import MergedFrame

    if isinstance(frame, MergedFrame):
        # Sensors at different poses see the vehicle's turn too: all of them are fitted together.
        members = frame.frames
        return estimate_rig_motion(frame.rig, [members.get(i) for i in range(len(frame.names))], **options)
    result = _native.estimate_motion(frame.raw, **check_options(options))
    return _motion_from(result)


#: The options ``estimate_rig_motion`` takes beyond ``MOTION_OPTIONS``.
RIG_MOTION_OPTIONS: dict[str, str] = {
    "max_angular_sigma": "rad/s; a rotation direction less certain than this is unobservable",
    "axis_tolerance": "sine of how far an axis may lean on unobservable rotations and still be reported",
}


def estimate_rig_motion(rig: _native.Rig, frames: Sequence[Optional[Frame]], **options: Any) -> Motion:
    """The vehicle's linear and angular velocity from one frame per sensor of a rig.

    Sensor i, at the rig's pose (R_i, r_i), sees its own velocity R_iᵀ(v + ω x r_i); each
    sensor's frame is estimated on its own (robustly, with its moving mask), then the six
    unknowns are solved from all sensors together. The result is in the vehicle's axes (x
    forward, y left, z up), the velocity at the vehicle's origin.

    One sensor sees no rotation: ``angular_velocity`` is None. Two sensors do not see the
    rotation about the line through both (it changes neither's velocity): that component is
    NaN and ``angular_observable`` says which axes are given; the yaw rate is given when the
    two sensors' baseline is horizontal. A missing (None) or unusable sensor is left out
    (``sensors_used`` says which entered).

    Args:
        rig: a :class:`halvex.Rig`.
        frames: one :class:`halvex.Frame` (or None) per sensor of the rig, in its order.
        options: ``MOTION_OPTIONS`` (each sensor's estimate) and ``RIG_MOTION_OPTIONS``.

    Raises:
        TypeError: an unknown option, naming it.
        ValueError: the wrong number of frames, or no sensor's frame gives an estimate
            (each sensor's reason is given).
    """
    for name in options:
        if name not in MOTION_OPTIONS and name not in RIG_MOTION_OPTIONS:
            known = ", ".join([*MOTION_OPTIONS, *RIG_MOTION_OPTIONS])
            raise TypeError(f"unknown motion option {name!r}; the options are: {known}")
    raws = [None if f is None else _check_frame(f).raw for f in frames]
    result = _native.estimate_rig_motion(rig, raws, **options)
    present = [f for f in frames if f is not None]
    sensors = result["sensors"]
    masks = tuple(s["moving"] if frames[i] is not None else None for i, s in enumerate(sensors))
    moving = [
        m if m is not None else np.zeros(frames[i].n_points, dtype=bool)  # type: ignore[union-attr]
        for i, m in enumerate(masks)
        if frames[i] is not None
    ]
    cov = np.asarray(result["covariance"])
    angular = result["angular_velocity"]
    return Motion(
        **_estimate_fields(result),
        covariance=cov[:3, :3].copy(),
        acceleration=None,
        moving=np.concatenate(moving) if moving else np.zeros(0, dtype=bool),
        frame_time_ns=present[0].time_ns if present else 0,
        angular_velocity=None if angular is None else tuple(angular),
        angular_observable=tuple(bool(b) for b in result["angular_observable"]),  # type: ignore[arg-type]
        unobservable_axes=tuple(tuple(a) for a in result["unobservable_axes"]),
        unobservable_velocity=tuple(tuple(a) for a in result["unobservable_velocity"]),
        rig_covariance=cov,
        sensors_used=tuple(int(i) for i in result["sensors_used"]),
        sensor_moving=masks,
    )


def check_options(options: dict[str, Any]) -> dict[str, Any]:
    """The options, once every name is known (TypeError naming one that is not)."""
    for name in options:
        if name not in MOTION_OPTIONS:
            raise TypeError(f"unknown motion option {name!r}; the options are: {', '.join(MOTION_OPTIONS)}")
    return options


def attach_motion(frame: Frame, options: dict[str, Any]) -> None:
    """Gives the frame its ``motion``: the estimate, or a degenerate Motion saying why there
    is none (a frame without valid points), so that a source's frames keep coming."""
    try:
        frame._motion = estimate_motion(frame, **options)
    except ValueError as e:
        frame._motion = unknown_motion(frame, str(e))


def _motion_from(result: dict[str, Any]) -> Motion:
    acceleration = result["acceleration"]
    return Motion(
        **_estimate_fields(result),
        covariance=result["covariance"],
        acceleration=None if acceleration is None else tuple(acceleration),
        moving=result["moving"],
        frame_time_ns=int(result["frame_time_ns"]),
        acceleration_covariance=result["acceleration_covariance"],
    )


def _estimate_fields(result: dict[str, Any]) -> dict[str, Any]:
    """The fields a sensor's and a rig's native estimate share, typed as Motion holds them."""
    return {
        "velocity": tuple(result["velocity"]),
        "time_ns": int(result["time_ns"]),
        "static_count": int(result["static_count"]),
        "valid_count": int(result["valid_count"]),
        "residual_rms": float(result["residual_rms"]),
        "degenerate": bool(result["degenerate"]),
        "reason": str(result["reason"]),
        "weak_direction": tuple(result["weak_direction"]),
    }


def unknown_motion(frame: Frame, reason: str) -> Motion:
    """A Motion for a frame nothing can be estimated from (no valid points, ...): degenerate,
    velocity NaN, no point moving."""
    nan = float("nan")
    return Motion(
        velocity=(nan, nan, nan),
        covariance=np.full((3, 3), np.inf),
        acceleration=None,
        time_ns=frame.time_ns,
        moving=np.zeros(frame.n_points, dtype=bool),
        static_count=0,
        valid_count=frame.n_valid,
        residual_rms=nan,
        degenerate=True,
        reason=reason,
        frame_time_ns=frame.time_ns,
    )


def deskew(
    frame: Frame, motion: Optional[Motion] = None, angular_velocity: Optional[Sequence[float]] = None
) -> npt.NDArray[np.void]:
    """The frame's points corrected for the sensor's motion during the scan.

    Every valid point is moved to where the sensor would have seen it at the motion's
    reference time (``motion.time_ns``), using the estimated velocity (and acceleration when
    fitted) and, when given, the sensor's angular velocity (rad/s, sensor axes, e.g. from an
    IMU; rotation cannot be estimated from one frame). Radial velocity, time and the other
    measured fields stay as they were; range, azimuth and elevation follow the new position.
    Invalid points are left as they are.

    Args:
        frame: a :class:`halvex.Frame`.
        motion: its :class:`Motion`; by default ``frame.motion`` or else a fresh
            :func:`estimate_motion`.
        angular_velocity: (wx, wy, wz), rad/s.

    Returns:
        The structured array of ``frame.to_numpy()`` (same rows), positions corrected.

    Raises:
        ValueError: the motion is degenerate (its reason is given) or belongs to another
            frame, or the angular velocity is not three finite numbers.
    """
    _check_frame(frame)
    if frame.point_dtype is not POINT_DTYPE:
        raise TypeError("deskew corrects one sensor's frame for its own scan: deskew each of merged.frames")
    omega = _vector("angular_velocity", angular_velocity)
    if motion is None:
        motion = frame.motion if frame.motion is not None else estimate_motion(frame)
    if not isinstance(motion, Motion):
        raise TypeError(f"motion must be a halvex.Motion, not {type(motion).__name__}")
    if motion.degenerate:
        raise ValueError(f"cannot correct frame {frame.index} for a degenerate motion estimate: {motion.reason}")
    if motion.frame_time_ns != frame.time_ns or len(motion.moving) != frame.n_points:
        raise ValueError(
            f"the motion was estimated from another frame (time {motion.frame_time_ns} ns, "
            f"{len(motion.moving)} points), not frame {frame.index} (time {frame.time_ns} ns, {frame.n_points} points)"
        )
    return _native.deskew_points(
        frame.raw,
        velocity=motion.velocity,
        acceleration=motion.acceleration,
        reference_offset_ns=motion.reference_offset_ns,
        angular_velocity=omega,
    )


def motion_of(frame: Frame) -> Motion:
    """``frame.motion`` if the frame carries one, else a fresh estimate; a frame nothing can be
    estimated from gets a degenerate Motion saying why."""
    if frame.motion is not None:
        return frame.motion
    try:
        return estimate_motion(frame)
    except ValueError as e:
        return unknown_motion(frame, str(e))
