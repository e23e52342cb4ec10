"""halvex.export: frames to binary PLY, binary PCD, CSV, .npz and LAS/LAZ, and to
ROS 2 files (MCAP, rosbag2 directory; in halvex._ros).

Every format is written as a stream, one frame at a time, so memory does not
grow with the number of frames. Point counts that a header states before the
points are written as fixed-width numbers and filled in at the end. The file
appears under its name only once it is complete."""

from __future__ import annotations

import contextlib
import itertools
import logging
import os
import signal
import threading
import zipfile
from collections.abc import Iterable, Iterator
from typing import IO, Any, Optional, Union

import numpy as np
import numpy.typing as npt

import halvex_api

from ._files import written_atomically
from ._frame import POINT_DTYPE, POINT_MEANINGS, POINT_UNITS, Frame

log = logging.getLogger("halvex")

FORMATS = ("ply", "pcd", "csv", "npz", "las", "laz", "mcap", "rosbag2")
_SUFFIXES = {".ply": "ply", ".pcd": "pcd", ".csv": "csv", ".npz": "npz", ".las": "las", ".laz": "laz",
             ".mcap": "mcap"}
_ROS_FORMATS = ("mcap", "rosbag2")
_COUNT_WIDTH = 12  # digits of a header count patched in at the end

Frames = Union[Frame, halvex_api.HalvexFrame, Iterable[Union[Frame, halvex_api.HalvexFrame]]]


def _frames(frames: Frames) -> tuple[bool, Iterator[Frame]]:
    """Whether a single frame was given, and the frames as halvex.Frame objects."""
    if isinstance(frames, Frame):
        return True, iter([frames])
    if isinstance(frames, halvex_api.HalvexFrame):
        return True, iter([Frame(frames)])

    def wrap() -> Iterator[Frame]:
        for f in frames:
            yield f if isinstance(f, Frame) else Frame(f)

    return False, wrap()


class _Points:
    """What is written of each frame: its points, corrected for the sensor's motion
    (``deskew``) and with a ``moving`` field (0 or 1) when asked."""

    def __init__(self, valid_only: bool, deskew: bool, moving: bool, base: np.dtype[np.void] = POINT_DTYPE) -> None:
        self.valid_only, self.deskew, self.moving = valid_only, deskew, moving
        self.base = base
        fields = [(n, base.fields[n][0]) for n in base.names or ()]  # type: ignore[index]
        self.dtype: np.dtype[np.void] = np.dtype(fields + ([("moving", "u1")] if moving else []))
        self.uncorrected = 0  # frames left as they were: no usable motion estimate

    def of(self, frame: Frame) -> npt.NDArray[np.void]:
        if frame.point_dtype != self.base:
            # One file has one point layout: a merged frame carries a field more.
            raise ValueError(f"frame {frame.index} has other point fields than the first frame of the file: "
                             "merged frames and single sensors' frames go into files of their own")
        if not (self.deskew or self.moving):
            return frame.to_numpy(valid_only=self.valid_only)
        from ._motion import deskew, motion_of

        motion = motion_of(frame)
        if self.deskew and not motion.degenerate:
            points = deskew(frame, motion)
        else:
            self.uncorrected += self.deskew
            points = frame.to_numpy()
        if self.moving:
            out = np.empty(len(points), dtype=self.dtype)
            for name in POINT_DTYPE.names or ():
                out[name] = points[name]
            out["moving"] = motion.moving
            points = out
        return points[frame.valid_mask] if self.valid_only else points


def _with_frame_column(points: npt.NDArray[np.void], frame_index: int) -> npt.NDArray[np.void]:
    dtype = np.dtype([("frame", "<u4")] + [(n, points.dtype.fields[n][0]) for n in points.dtype.names])  # type: ignore
    out = np.empty(len(points), dtype=dtype)
    out["frame"] = frame_index
    for name in points.dtype.names or ():
        out[name] = points[name]
    return out


def _format_of(path: str, format: Optional[str]) -> str:
    return file_format(path, format, "export", FORMATS, _SUFFIXES, f"; give format= one of {', '.join(FORMATS)}")


def file_format(
    path: str, format: Optional[str], kind: str, formats: tuple[str, ...], suffixes: dict[str, str], hint: str
) -> str:
    """The `kind` format of `path`: `format` when given (one of `formats`, a leading dot and the
    case ignored), else the one its suffix names; `hint` ends the error of a suffix named by none."""
    if format is not None:
        fmt = format.lower().lstrip(".")
        if fmt not in formats:
            raise ValueError(f"unknown {kind} format {format!r} for {path}; known: {', '.join(formats)}")
        return fmt
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in suffixes:
        raise ValueError(f"cannot tell the {kind} format of {path} from its suffix {suffix or '(none)'!r}{hint}")
    return suffixes[suffix]


# -- PLY and PCD: a text header, then the records as they are --------------------------------------

_PLY_TYPES = {"f4": "float", "i4": "int", "u4": "uint", "u2": "ushort", "i2": "short", "u1": "uchar"}
_PCD_TYPES = {"f": "F", "i": "I", "u": "U"}


#: The conventions every file states in its header (comments where the format has them).
CONVENTIONS = ("axes: x forward, y left, z up (right-handed, sensor origin), metres; "
               "velocity: radial m/s, negative = approaching")


#: The same for merged frames of several sensors: positions in the vehicle's axes.
MERGED_CONVENTIONS = ("axes: x forward, y left, z up (right-handed, vehicle origin), metres; range, angles "
                      "and velocity as each point's sensor measured them; velocity: radial m/s, negative = approaching")


def _field_comments(dtype: np.dtype[Any]) -> list[str]:
    meanings = dict(POINT_MEANINGS, frame="the frame's index from the sensor",
                    moving="1 where the point moves on its own (from the frame's motion estimate), else 0",
                    sensor="index in the rig of the sensor that saw the point")
    merged = "sensor" in (dtype.names or ())
    return [MERGED_CONVENTIONS if merged else CONVENTIONS] + [f"{name}: {meanings[name]}" for name in dtype.names or ()]


def _ply_header(dtype: np.dtype[Any], comment: str, notes: Optional[Iterable[str]] = None) -> bytes:
    """`notes`: the header's comment lines on axes and fields, when not a frame's points."""
    lines = ["ply", "format binary_little_endian 1.0", f"comment {comment}"]
    lines += [f"comment {line}" for line in (_field_comments(dtype) if notes is None else notes)]
    lines.append("element vertex " + "0" * _COUNT_WIDTH)
    for name in dtype.names or ():
        lines.append(f"property {_PLY_TYPES[dtype.fields[name][0].str[1:]]} {name}")  # type: ignore[index]
    lines.append("end_header")
    return ("\n".join(lines) + "\n").encode()


def _pcd_header(dtype: np.dtype[Any], notes: Optional[Iterable[str]] = None) -> bytes:
    names = list(dtype.names or ())
    kinds = [dtype.fields[n][0] for n in names]  # type: ignore[index]
    count = "0" * _COUNT_WIDTH
    comments = _field_comments(dtype) if notes is None else notes
    lines = ["# .PCD v0.7 - Point Cloud Data file format"] + [f"# {line}" for line in comments] + [
        "VERSION 0.7",
        "FIELDS " + " ".join(names),
        "SIZE " + " ".join(str(k.itemsize) for k in kinds),
        "TYPE " + " ".join(_PCD_TYPES[k.kind] for k in kinds),
        "COUNT " + " ".join("1" for _ in kinds),
        f"WIDTH {count}",
        "HEIGHT 1",
        "VIEWPOINT 0 0 0 1 0 0 0",
        f"POINTS {count}",
        "DATA binary",
    ]
    return ("\n".join(lines) + "\n").encode()


def _patch_counts(f: IO[bytes], header: bytes, total: int, keys: tuple[bytes, ...]) -> None:
    if total >= 10**_COUNT_WIDTH:
        raise ValueError(f"too many points for one file: {total}")
    number = str(total).zfill(_COUNT_WIDTH).encode()
    for key in keys:
        at = header.index(key + b"0" * _COUNT_WIDTH) + len(key)
        f.seek(at)
        f.write(number)


def _write_binary(f: IO[bytes], fmt: str, single: bool, frames: Iterator[Frame], source: _Points) -> int:
    dtype = source.dtype if single else _with_frame_column(np.empty(0, source.dtype), 0).dtype
    header = _ply_header(dtype, "halvex frame points") if fmt == "ply" else _pcd_header(dtype)
    f.write(header)
    total = 0
    for frame in frames:
        points = source.of(frame)
        if not single:
            points = _with_frame_column(points, frame.index)
        points.tofile(f)
        total += len(points)
    _patch_counts(f, header, total, (b"element vertex ",) if fmt == "ply" else (b"WIDTH ", b"POINTS "))
    return total


# -- CSV and .npz ---------------------------------------------------------------------------------


def _csv_column(name: str) -> str:
    """A column's heading: the field's name and, for a physical quantity, its unit."""
    unit = POINT_UNITS.get(name)
    return f"{name} [{unit}]" if unit in ("m", "m/s", "rad", "ns", "linear", "relative", "raw") else name


def _write_csv(f: IO[bytes], single: bool, frames: Iterator[Frame], source: _Points) -> int:
    dtype = source.dtype
    names = ([] if single else ["frame"]) + list(dtype.names or ())
    f.write((",".join(_csv_column(n) for n in names) + "\n").encode())
    formats = ["%d" if dtype.fields[n][0].kind in "iu" else "%.9g" for n in dtype.names or ()]  # type: ignore
    if not single:
        formats.insert(0, "%d")
    total = 0
    for frame in frames:
        points = source.of(frame)
        if not single:
            points = _with_frame_column(points, frame.index)
        np.savetxt(f, points, fmt=formats, delimiter=",")
        total += len(points)
    return total


def _write_npz(f: IO[bytes], frames: Iterator[Frame], source: _Points) -> int:
    """One member per frame (``frame_000000`` ...) plus ``frame_index`` and ``time_ns``."""
    indices: list[int] = []
    times: list[int] = []
    total = 0
    with zipfile.ZipFile(f, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
        for n, frame in enumerate(frames):
            points = source.of(frame)
            with archive.open(f"frame_{n:06d}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, points, allow_pickle=False)
            indices.append(frame.index)
            times.append(frame.time_ns)
            total += len(points)
        for name, values in (("frame_index", np.array(indices, np.uint32)), ("time_ns", np.array(times, np.int64))):
            with archive.open(f"{name}.npy", "w") as member:
                np.lib.format.write_array(member, values, allow_pickle=False)
    return total


# -- LAS / LAZ through laspy ------------------------------------------------------------------------

#: Extra-byte descriptions (at most 32 characters each) with the fields' units.
_LAS_DESCRIPTIONS = {
    "frame": "frame index from the sensor",
    "velocity": "radial m/s, <0 approaching",
    "snr": "signal-to-noise ratio, linear",
    "reflectance": "calibrated reflectance, 0..1",
    "range": "range in m",
    "azimuth": "azimuth in rad",
    "elevation": "elevation in rad",
    "noise_mean": "noise mean estimate, linear",
    "min_ramp_snr": "lower SNR of the ramps, linear",
    "t": "ns since the frame time",
    "point_index": "point index from the sensor",
    "drop_reason": "drop reason, 1 = valid",
    "ring": "elevation row",
    "moving": "1 = moves on its own",
    "sensor": "sensor's index in the rig",
}
_LAS_SCALE = 0.0001  # m per coordinate unit: 0.1 mm
_LAS_LIMIT = (2**31 - 1) * _LAS_SCALE  # the largest coordinate a 32-bit integer holds at that scale
#: GPS time began 1980-01-06 and does not count leap seconds (18 since then, as of 2017); LAS
#: "adjusted standard GPS time" is GPS time minus 10^9 s.
_GPS_EPOCH_UNIX_S = 315_964_800
_GPS_LEAP_SECONDS = 18
_ADJUSTED_GPS_OFFSET_S = 1_000_000_000


def _las_points(points: npt.NDArray[np.void], frame: Frame, path: str) -> npt.NDArray[np.void]:
    """The points a LAS file can hold: non-finite coordinates (points without a position) are left
    out; a coordinate beyond what LAS holds is an error."""
    xyz = np.stack([points["x"], points["y"], points["z"]])
    finite = np.isfinite(xyz).all(axis=0)
    beyond = finite & (np.abs(xyz) > _LAS_LIMIT).any(axis=0)
    if beyond.any():
        at = int(np.flatnonzero(beyond)[0])
        raise ValueError(
            f"cannot write {path}: frame {frame.index} has {int(beyond.sum())} points beyond the LAS range of "
            f"±{_LAS_LIMIT:.0f} m (first at ({points['x'][at]}, {points['y'][at]}, {points['z'][at]}))"
        )
    return points if finite.all() else points[finite]


@contextlib.contextmanager
def _stop_signals_held(held: bool) -> Iterator[None]:
    """Ctrl+C inside the LAZ compressor's calls back into Python comes out as the compressor's
    own error ("Failed to call write"): while it runs, the stop signals wait (on the main
    thread, where Python handles them) and are handled right after."""
    if not held or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _write_las(path: str, fmt: str, single: bool, frames: Iterator[Frame], source: _Points, name: str) -> int:
    try:
        import laspy  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError(f"writing {name} needs laspy: pip install 'halvex_api[las]'") from e
    if fmt == "laz" and not laspy.LazBackend.detect_available():
        raise ImportError(f"writing {name} needs a LAZ backend: pip install 'laspy[lazrs]'")
    dtype = source.dtype
    extra = ([] if single else ["frame"]) + [n for n in dtype.names or () if n not in ("x", "y", "z")]
    types = {"frame": np.dtype("<u4"), **{n: dtype.fields[n][0] for n in dtype.names or ()}}  # type: ignore
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = np.array([_LAS_SCALE] * 3)
    header.offsets = np.zeros(3)
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    header.add_extra_dims(
        [laspy.ExtraBytesParams(name=n, type=types[n], description=_LAS_DESCRIPTIONS.get(n, "")) for n in extra])
    total = 0
    skipped = 0
    backend = laspy.LazBackend.detect_available()[0] if fmt == "laz" else None
    writer = laspy.open(path, mode="w", header=header, do_compress=fmt == "laz", laz_backend=backend)
    try:
        for frame in frames:
            all_points = source.of(frame)
            points = _las_points(all_points, frame, name)
            skipped += len(all_points) - len(points)
            record = laspy.ScaleAwarePointRecord.zeros(len(points), header=header)
            record.x, record.y, record.z = points["x"], points["y"], points["z"]
            one = np.ones(len(points), np.uint8)
            record.return_number = one
            record.number_of_returns = one
            reflectance = np.clip(np.nan_to_num(points["reflectance"]), 0.0, 1.0)
            record.intensity = np.round(reflectance * 65535).astype(np.uint16)
            unix_s = frame.time_ns / 1e9 + points["t"].astype(np.float64) / 1e9
            record.gps_time = unix_s - _GPS_EPOCH_UNIX_S + _GPS_LEAP_SECONDS - _ADJUSTED_GPS_OFFSET_S
            for field in extra:
                record[field] = np.full(len(points), frame.index, np.uint32) if field == "frame" else points[field]
            with _stop_signals_held(fmt == "laz"):
                writer.write_points(record)
            total += len(points)
    except BaseException as e:
        # The error (or Ctrl+C) is what counts: closing a half-written LAZ stream may fail too.
        with contextlib.suppress(Exception):
            writer.close()
        # Ctrl+C inside the LAZ compressor's write comes back as its error: the stop is what happened.
        cause: Optional[BaseException] = e
        while cause is not None:
            if not isinstance(cause, Exception):
                raise cause from None
            cause = cause.__cause__ or cause.__context__
        if type(e).__module__.split(".")[0] in ("lazrs", "laspy"):
            raise OSError(f"cannot write {name}: {e}") from e
        raise
    with _stop_signals_held(fmt == "laz"):
        writer.close()
    if skipped:
        log.info("%s: %d points without a finite position left out", name, skipped)
    return total


# -- the front door -------------------------------------------------------------------------------


def export(
    frames: Frames,
    path: Union[str, os.PathLike[str]],
    format: Optional[str] = None,
    *,
    valid_only: bool = False,
    frame_id: str = "halvex",
    topic: str = "/halvex/points",
    deskew: bool = False,
    moving: bool = False,
    odometry: Union[bool, dict[str, Any]] = False,
) -> int:
    """Write frames to a file that other tools read.

    Args:
        frames: a :class:`Frame` (or ``halvex_api.HalvexFrame``), a list of them, or a
            whole source (it is read to its end).
        path: the output file; its directory must exist.
        format: ``ply``, ``pcd`` (both binary, every point field, the units and axes in
            header comments), ``csv`` (units in the headings, e.g. ``velocity [m/s]``),
            ``npz``, ``las``, ``laz``, ``mcap`` (ROS 2 ``sensor_msgs/msg/PointCloud2`` messages,
            one per frame) or ``rosbag2`` (a ROS 2 bag directory: ``metadata.yaml`` and an MCAP
            file); from the suffix when None.
        valid_only: write only valid points.
        frame_id, topic: the ``header.frame_id`` and topic of the ROS 2 messages.
        deskew: correct each frame for the sensor's motion during its scan (see
            :func:`halvex.deskew`; ``frame.motion`` or a fresh estimate). A frame whose motion
            cannot be estimated is written as it is, and a warning says how many were.
        moving: add a ``moving`` field (1: the point moves, 0: static or invalid) from the
            frame's motion estimate.
        odometry: MCAP and rosbag2 only: each frame's pose from :func:`halvex.odometry` (a
            dict gives its options) as ``nav_msgs/msg/Odometry`` on ``/halvex/odometry``
            (frame_id "map", child_frame_id ``frame_id``; the twist's linear part the Doppler
            velocity) and the same transform on ``/tf`` (``map`` extra).

    Several frames go into one file; PLY, PCD and CSV then carry a ``frame`` field
    (the frame index) before the point fields, ``.npz`` one array per frame.

    Returns:
        The number of points written.

    LAS/LAZ (1.4, point format 6): coordinates at 0.1 mm, each point return 1 of 1,
    intensity the reflectance (0..1) times 65535, GPS time (adjusted standard) from the
    frame time plus the point's ``t``; the other fields as extra bytes described with their
    units (and ``frame`` for several frames). Points without a finite position are left out.

    Nothing but a regular file or a new name is written: a FIFO or a device there is an error.

    Raises:
        ValueError: unknown format, or a coordinate beyond what LAS holds.
        FileNotFoundError: the directory does not exist.
        OSError: the file cannot be written (naming it).

    Example:
        >>> with halvex.open("run.hlvx") as source:  # doctest: +SKIP
        ...     halvex.export(source, "run.ply")
    """
    path = os.fspath(path)
    fmt = _format_of(path, format)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"cannot write {path}: directory {directory} does not exist")
    poses = _odometry_options(odometry, fmt, path)
    if fmt == "rosbag2":
        # A bag is a directory: the bag writer builds it under a temporary name itself.
        from . import _ros

        return _ros.export(_frames(frames)[1], path, fmt, valid_only=valid_only, frame_id=frame_id, topic=topic,
                           moving=moving, odometry=poses)
    with written_atomically(path) as partial:
        return write_file(frames, partial, fmt, valid_only=valid_only, name=path, frame_id=frame_id, topic=topic,
                          deskew=deskew, moving=moving, odometry=odometry)


def _odometry_options(odometry: Union[bool, dict[str, Any]], fmt: str, path: str) -> Optional[dict[str, Any]]:
    """halvex.odometry's options, None without odometry; poses go into ROS 2 files only."""
    if odometry is False or odometry is None:
        return None
    if fmt not in _ROS_FORMATS:
        raise ValueError(f"odometry goes into ROS 2 files (mcap, rosbag2), not into {fmt} ({path})")
    if odometry is True:
        return {}
    if not isinstance(odometry, dict):
        raise TypeError(f"odometry= takes True, False or a dict of options, not {type(odometry).__name__}")
    return dict(odometry)


def write_file(frames: Frames, partial: str, fmt: str, *, valid_only: bool = False, name: Optional[str] = None,
               frame_id: str = "halvex", topic: str = "/halvex/points", deskew: bool = False,
               moving: bool = False, odometry: Union[bool, dict[str, Any]] = False) -> int:
    """Writes frames in format `fmt` straight into the file `partial` (made or replaced), for
    callers that keep it hidden until complete; errors name the file as `name`."""
    name = name or partial
    single, stream = _frames(frames)
    poses = _odometry_options(odometry, fmt, name)
    if fmt in _ROS_FORMATS:
        from . import _ros

        return _ros.export(stream, partial, fmt, valid_only=valid_only, frame_id=frame_id, topic=topic,
                           moving=moving, odometry=poses)
    first = next(stream, None)
    if first is not None:
        stream = itertools.chain([first], stream)
    source = _Points(valid_only, deskew, moving, POINT_DTYPE if first is None else first.point_dtype)
    try:
        if fmt in ("las", "laz"):
            total = _write_las(partial, fmt, single, stream, source, name)
        else:
            with open(partial, "wb") as f:
                if fmt in ("ply", "pcd"):
                    total = _write_binary(f, fmt, single, stream, source)
                elif fmt == "csv":
                    total = _write_csv(f, single, stream, source)
                else:
                    total = _write_npz(f, stream, source)
    except OSError as e:
        # A full disk says "24504 requested and 17468 written": the file belongs in the message.
        if name in str(e):
            raise
        raise OSError(f"cannot write {name}: {e.strerror or e}") from e
    if source.uncorrected:
        log.warning("%s: %d frames written uncorrected: their motion could not be estimated", name, source.uncorrected)
    return total
