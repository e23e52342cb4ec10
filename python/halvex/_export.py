"""halvex.export: frames to binary PLY, binary PCD, CSV, .npz and LAS/LAZ.

Every format is written as a stream, one frame at a time, so memory does not
grow with the number of frames. Point counts that a header states before the
points are written as fixed-width numbers and filled in at the end. The file
appears under its name only once it is complete."""

from __future__ import annotations

import contextlib
import logging
import os
import zipfile
from typing import IO, Any, Iterable, Iterator, Optional, Union

import numpy as np
import numpy.typing as npt

import halvex_api

from ._frame import POINT_DTYPE, Frame

log = logging.getLogger("halvex")

FORMATS = ("ply", "pcd", "csv", "npz", "las", "laz")
_SUFFIXES = {".ply": "ply", ".pcd": "pcd", ".csv": "csv", ".npz": "npz", ".las": "las", ".laz": "laz"}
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

    def __init__(self, valid_only: bool, deskew: bool, moving: bool) -> None:
        self.valid_only, self.deskew, self.moving = valid_only, deskew, moving
        fields = [(n, POINT_DTYPE.fields[n][0]) for n in POINT_DTYPE.names or ()]  # type: ignore[index]
        self.dtype: np.dtype[np.void] = np.dtype(fields + ([("moving", "u1")] if moving else []))
        self.uncorrected = 0  # frames left as they were: no usable motion estimate

    def of(self, frame: Frame) -> npt.NDArray[np.void]:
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
    if format is not None:
        fmt = format.lower().lstrip(".")
        if fmt not in FORMATS:
            raise ValueError(f"unknown export format {format!r} for {path}; known: {', '.join(FORMATS)}")
        return fmt
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _SUFFIXES:
        raise ValueError(
            f"cannot tell the export format of {path} from its suffix {suffix or '(none)'!r}; "
            f"give format= one of {', '.join(FORMATS)}"
        )
    return _SUFFIXES[suffix]


# -- PLY and PCD: a text header, then the records as they are --------------------------------------

_PLY_TYPES = {"f4": "float", "i4": "int", "u4": "uint", "u2": "ushort", "i2": "short", "u1": "uchar"}
_PCD_TYPES = {"f": "F", "i": "I", "u": "U"}


def _ply_header(dtype: np.dtype[Any], comment: str) -> bytes:
    lines = ["ply", "format binary_little_endian 1.0", f"comment {comment}", "element vertex " + "0" * _COUNT_WIDTH]
    for name in dtype.names or ():
        lines.append(f"property {_PLY_TYPES[dtype.fields[name][0].str[1:]]} {name}")  # type: ignore[index]
    lines.append("end_header")
    return ("\n".join(lines) + "\n").encode()


def _pcd_header(dtype: np.dtype[Any]) -> bytes:
    names = list(dtype.names or ())
    kinds = [dtype.fields[n][0] for n in names]  # type: ignore[index]
    count = "0" * _COUNT_WIDTH
    lines = [
        "# .PCD v0.7 - Point Cloud Data file format",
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


def _write_csv(f: IO[bytes], single: bool, frames: Iterator[Frame], source: _Points) -> int:
    dtype = source.dtype
    names = ([] if single else ["frame"]) + list(dtype.names or ())
    f.write((",".join(names) + "\n").encode())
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


def _write_las(path: str, fmt: str, frames: Iterator[Frame], source: _Points) -> int:
    try:
        import laspy  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError(f"writing {path} needs laspy: pip install 'halvex_api[las]'") from e
    dtype = source.dtype
    extra = [n for n in dtype.names or () if n not in ("x", "y", "z")]
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = np.array([0.0001, 0.0001, 0.0001])
    header.offsets = np.zeros(3)
    header.add_extra_dims([laspy.ExtraBytesParams(name=n, type=dtype.fields[n][0]) for n in extra])  # type: ignore
    total = 0
    compress = laspy.LazBackend.detect_available()[0] if fmt == "laz" else None
    if fmt == "laz" and not laspy.LazBackend.detect_available():
        raise ImportError(f"writing {path} needs a LAZ backend: pip install 'laspy[lazrs]'")
    with laspy.open(path, mode="w", header=header, do_compress=fmt == "laz", laz_backend=compress) as writer:
        for frame in frames:
            points = source.of(frame)
            record = laspy.ScaleAwarePointRecord.zeros(len(points), header=header)
            record.x, record.y, record.z = points["x"], points["y"], points["z"]
            for name in extra:
                record[name] = points[name]
            writer.write_points(record)
            total += len(points)
    return total


# -- the front door -------------------------------------------------------------------------------


def export(
    frames: Frames,
    path: Union[str, "os.PathLike[str]"],
    format: Optional[str] = None,
    *,
    valid_only: bool = False,
    deskew: bool = False,
    moving: bool = False,
) -> int:
    """Write frames to a file that other tools read.

    Args:
        frames: a :class:`Frame` (or ``halvex_api.HalvexFrame``), a list of them, or a
            whole source (it is read to its end).
        path: the output file; its directory must exist.
        format: ``ply``, ``pcd`` (both binary, every point field), ``csv``, ``npz``, ``las``
            or ``laz``; from the suffix when None.
        valid_only: write only valid points.
        deskew: correct each frame for the sensor's motion during its scan (see
            :func:`halvex.deskew`; ``frame.motion`` or a fresh estimate). A frame whose motion
            cannot be estimated is written as it is, and a warning says how many were.
        moving: add a ``moving`` field (1: the point moves, 0: static or invalid) from the
            frame's motion estimate.

    Several frames go into one file; PLY, PCD and CSV then carry a ``frame`` field
    (the frame index) before the point fields, ``.npz`` one array per frame.

    Returns:
        The number of points written.

    Raises:
        ValueError: unknown format. FileNotFoundError: the directory does not exist.

    Example:
        >>> with halvex.open("run.hlvx") as source:  # doctest: +SKIP
        ...     halvex.export(source, "run.ply")
    """
    path = os.fspath(path)
    fmt = _format_of(path, format)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"cannot write {path}: directory {directory} does not exist")
    single, stream = _frames(frames)
    source = _Points(valid_only, deskew, moving)
    partial = path + ".part"
    try:
        if fmt in ("las", "laz"):
            total = _write_las(partial, fmt, stream, source)
        else:
            try:
                f = open(partial, "wb")
            except OSError as e:
                raise OSError(f"cannot write {path}: {e.strerror}") from e
            with f:
                if fmt in ("ply", "pcd"):
                    total = _write_binary(f, fmt, single, stream, source)
                elif fmt == "csv":
                    total = _write_csv(f, single, stream, source)
                else:
                    total = _write_npz(f, stream, source)
        os.replace(partial, path)
        if source.uncorrected:
            log.warning("%s: %d frames written uncorrected: their motion could not be estimated", path,
                        source.uncorrected)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise
    return total
