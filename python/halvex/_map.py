"""halvex.Map and halvex.build_map: the static world a drive saw, as one voxel-downsampled cloud.

Each pose's deskewed static points (sensor axes, at the frame's time) are put into the world by
the pose and fall into cubic voxels of ``voxel_size``; a voxel keeps the centroid of its points
and how many there were. Moving points never enter: the odometry hands over the static ones only.

Memory grows with the area mapped, not with the number of frames: a frame is first reduced to
its own voxels, and these wait in a chunk of at most ``chunk_voxels`` entries that is then merged
into the map with one sort. The map takes 36 bytes a voxel (key, sum of positions, count), about
three times that while a merge runs, plus the waiting chunk (36 bytes an entry): for the default
chunk of 2^20 entries and a 0.1 m grid over a 1 km street, some 100 MB at the most."""

from __future__ import annotations

import logging
import os
import pathlib
from collections.abc import Iterable
from typing import IO, Any, Optional, Protocol, Union

import numpy as np
import numpy.typing as npt

log = logging.getLogger("halvex")

DEFAULT_VOXEL_SIZE = 0.1  # m
DEFAULT_CHUNK_VOXELS = 1 << 20
MAP_FORMATS = ("ply", "pcd", "las")
_SUFFIXES = {".ply": "ply", ".pcd": "pcd", ".las": "las"}

#: Voxel indices are packed into one 64-bit key, 21 bits an axis: ±2^20 voxels from the origin.
_AXIS_BITS = 21
_AXIS_LIMIT = 1 << (_AXIS_BITS - 1)

#: The point record of a map file: the voxel's centroid and the number of points merged into it.
MAP_DTYPE = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("count", "<i4")])
MAP_NOTES = (
    "axes: the map's world frame (the first pose's sensor axes: x forward, y left, z up), metres",
    "x, y, z: centroid of the static points merged into one voxel",
    "count: how many points the voxel merged (a density)",
)


class PoseLike(Protocol):
    """What the map takes of an odometry pose (halvex.OdometryPose has it)."""

    @property
    def matrix(self) -> npt.NDArray[np.float64]: ...

    @property
    def static_points(self) -> npt.NDArray[np.float32]: ...


def map_format(path: str, format: Optional[str] = None) -> str:
    """The map file format of `path`: `format` when given, else from the suffix (.ply .pcd .las)."""
    from ._export import file_format

    return file_format(path, format, "map", MAP_FORMATS, _SUFFIXES, ": name it .ply, .pcd or .las")


class Map:
    """A voxel map built in bounded memory (see the module's comment).

    Args:
        voxel_size: the edge of a voxel in metres; one point (the centroid) per voxel.
        chunk_voxels: entries waiting before a merge (bounds the memory beside the map).

    Example:
        >>> m = halvex.Map(voxel_size=0.1)  # doctest: +SKIP
        >>> for pose in halvex.odometry("drive.hlvx"):  # doctest: +SKIP
        ...     m.add_pose(pose)
        >>> m.write("map.ply")  # doctest: +SKIP
    """

    def __init__(self, voxel_size: float = DEFAULT_VOXEL_SIZE, chunk_voxels: int = DEFAULT_CHUNK_VOXELS) -> None:
        if not (isinstance(voxel_size, (int, float)) and np.isfinite(voxel_size) and 0.001 <= voxel_size <= 100):
            raise ValueError(f"voxel_size must be from 0.001 to 100 metres, got {voxel_size!r}")
        if isinstance(chunk_voxels, bool) or not isinstance(chunk_voxels, int) or chunk_voxels < 1:
            raise ValueError(f"chunk_voxels must be a positive number, got {chunk_voxels!r}")
        self.voxel_size = float(voxel_size)
        self.chunk_voxels = chunk_voxels
        self._keys = np.zeros(0, np.int64)
        self._sums = np.zeros((0, 3), np.float64)
        self._counts = np.zeros(0, np.uint32)
        self._pending: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.uint32]]] = []
        self._pending_size = 0
        self.frames = 0  #: poses (or point sets) added
        self.points_added = 0  #: points merged in all

    # -- adding -------------------------------------------------------------------------------

    def add(self, points: npt.ArrayLike, matrix: Optional[npt.ArrayLike] = None) -> int:
        """Merges points (N, 3), in metres, transformed by `matrix` (4x4, world←points' axes;
        None: already in the world). Points that are not finite are left out; returns how many
        were merged."""
        xyz = np.asarray(points, dtype=np.float64)
        if xyz.ndim != 2 or xyz.shape[1] != 3:
            raise ValueError(f"points must be an (N, 3) array, got shape {xyz.shape}")
        if matrix is not None:
            m = np.asarray(matrix, dtype=np.float64)
            if m.shape != (4, 4) or not np.isfinite(m).all():
                raise ValueError(f"the pose must be a finite 4x4 matrix, got shape {m.shape}")
            xyz = xyz @ m[:3, :3].T + m[:3, 3]
        self.frames += 1
        xyz = xyz[np.isfinite(xyz).all(axis=1)]
        if len(xyz) == 0:
            return 0
        cells = np.floor(xyz / self.voxel_size)
        if np.abs(cells).max() >= _AXIS_LIMIT:
            raise ValueError(f"a point lies beyond the map's reach of ±{_AXIS_LIMIT * self.voxel_size:.0f} m "
                             f"from the origin at voxel size {self.voxel_size:g} m")
        keys = self._pack(cells.astype(np.int64))
        unique: npt.NDArray[np.int64]
        unique, inverse = np.unique(keys, return_inverse=True)
        sums: npt.NDArray[np.float64] = np.stack(
            [np.bincount(inverse, weights=xyz[:, axis], minlength=len(unique)) for axis in range(3)], axis=1)
        counts = np.bincount(inverse, minlength=len(unique)).astype(np.uint32)
        self._pending.append((unique, sums, counts))
        self._pending_size += len(unique)
        self.points_added += len(xyz)
        if self._pending_size >= self.chunk_voxels:
            self._merge()
        return len(xyz)

    def add_pose(self, pose: PoseLike) -> int:
        """Merges a pose's static points, put into the world by its matrix."""
        return self.add(np.asarray(pose.static_points).reshape(-1, 3), pose.matrix)

    @staticmethod
    def _pack(cells: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        mask = (1 << _AXIS_BITS) - 1
        biased = (cells + _AXIS_LIMIT) & mask
        packed: npt.NDArray[np.int64] = (biased[:, 0] << (2 * _AXIS_BITS)) | (biased[:, 1] << _AXIS_BITS) | biased[:, 2]
        return packed

    def _merge(self) -> None:
        if not self._pending:
            return
        keys = np.concatenate([self._keys, *(p[0] for p in self._pending)])
        sums = np.concatenate([self._sums, *(p[1] for p in self._pending)])
        counts = np.concatenate([self._counts, *(p[2] for p in self._pending)])
        self._pending.clear()
        self._pending_size = 0
        order = np.argsort(keys, kind="stable")
        keys = keys[order]
        starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
        self._keys = keys[starts]
        self._sums = np.add.reduceat(sums[order], starts, axis=0) if len(starts) else sums[:0]
        self._counts = (np.add.reduceat(counts[order].astype(np.uint64), starts) if len(starts) else
                        counts[:0]).astype(np.uint32)

    # -- reading ------------------------------------------------------------------------------

    def __len__(self) -> int:
        self._merge()
        return len(self._keys)

    @property
    def points(self) -> npt.NDArray[np.float32]:
        """(M, 3) float32: one point a voxel, the centroid of what it merged."""
        self._merge()
        return (self._sums / self._counts[:, None]).astype(np.float32)

    @property
    def counts(self) -> npt.NDArray[np.uint32]:
        """(M,) how many points each voxel merged, in the order of :attr:`points`."""
        self._merge()
        return self._counts.copy()

    def to_numpy(self) -> npt.NDArray[np.void]:
        """The map as records of MAP_DTYPE (x, y, z, count)."""
        out = np.empty(len(self), MAP_DTYPE)
        xyz = self.points
        out["x"], out["y"], out["z"] = xyz[:, 0], xyz[:, 1], xyz[:, 2]
        # The file field is int32: Open3D reads no unsigned PLY property.
        out["count"] = np.minimum(self._counts, np.iinfo(np.int32).max)
        return out

    # -- writing ------------------------------------------------------------------------------

    def write(self, path: Union[str, os.PathLike[str]], format: Optional[str] = None) -> int:
        """Writes the map to a PLY, PCD (both binary, x y z float32 and count uint32) or LAS
        file (``las`` extra), by suffix or `format`; the file appears only when complete.
        Returns the number of points written."""
        from ._files import written_atomically

        path = os.fspath(path)
        fmt = map_format(path, format)
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise FileNotFoundError(f"cannot write {path}: directory {directory} does not exist")
        records = self.to_numpy()
        try:
            with written_atomically(path) as partial:
                if fmt == "las":
                    _write_las(partial, records, path)
                else:
                    with open(partial, "wb") as f:
                        _write_binary(f, fmt, records)
        except OSError as e:
            if path in str(e):
                raise
            raise OSError(f"cannot write {path}: {e.strerror or e}") from e
        return len(records)


def build_map(poses: Iterable[PoseLike], voxel_size: float = DEFAULT_VOXEL_SIZE,
              chunk_voxels: int = DEFAULT_CHUNK_VOXELS) -> Map:
    """A :class:`Map` of the static points of every pose (e.g. ``halvex.odometry(source)``).

    Example:
        >>> halvex.build_map(halvex.odometry("drive.hlvx"), voxel_size=0.05).write("map.ply")  # doctest: +SKIP
    """
    m = Map(voxel_size, chunk_voxels)
    for pose in poses:
        m.add_pose(pose)
    return m


def _write_binary(f: IO[bytes], fmt: str, records: npt.NDArray[np.void]) -> None:
    from ._export import _patch_counts, _pcd_header, _ply_header

    header = _ply_header(MAP_DTYPE, "halvex map", MAP_NOTES) if fmt == "ply" else _pcd_header(MAP_DTYPE, MAP_NOTES)
    f.write(header)
    records.tofile(f)
    _patch_counts(f, header, len(records), (b"element vertex ",) if fmt == "ply" else (b"WIDTH ", b"POINTS "))


def _write_las(partial: str, records: npt.NDArray[np.void], name: str) -> None:
    try:
        import laspy  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError(f"writing {name} needs laspy: pip install 'halvex_api[las]'") from e
    header = laspy.LasHeader(point_format=0, version="1.4")
    xyz = np.stack([records["x"], records["y"], records["z"]], axis=1).astype(np.float64)
    # Offsets at the map's middle: a long drive stays within the 32-bit coordinates at 0.1 mm.
    header.offsets = (xyz.min(axis=0) + xyz.max(axis=0)) / 2 if len(xyz) else np.zeros(3)
    header.scales = np.array([0.0001] * 3)
    header.add_extra_dims([laspy.ExtraBytesParams(name="count", type=np.uint32,
                                                  description="points merged in the voxel")])
    las: Any = laspy.LasData(header)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    las.count = records["count"]
    las.write(partial)


def read_map(path: str) -> tuple[npt.NDArray[np.float32], Optional[npt.NDArray[np.float32]]]:
    """The points (N, 3) of a point-cloud file (PLY, PCD through Open3D; LAS through laspy) and,
    for a halvex map, each voxel's count (None otherwise)."""
    fmt = map_format(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"no such map file: {path}")
    if fmt == "las":
        try:
            import laspy
        except ImportError as e:  # pragma: no cover - the las extra
            raise ImportError(f"reading {path} needs laspy: pip install 'halvex_api[las]'") from e
        las = laspy.read(path)
        xyz = np.stack([las.x, las.y, las.z], axis=1).astype(np.float32)
        names = list(las.point_format.extra_dimension_names)
        return xyz, (np.asarray(las["count"], np.float32) if "count" in names else None)
    from ._extras import need

    need("open3d", "map", f"reading {path}")
    import open3d as o3d

    cloud = o3d.t.io.read_point_cloud(pathlib.Path(path))
    if "positions" not in cloud.point:
        raise ValueError(f"{path} holds no points")
    xyz = cloud.point.positions.numpy().astype(np.float32).reshape(-1, 3)
    counts = cloud.point["count"].numpy().reshape(-1).astype(np.float32) if "count" in cloud.point else None
    return xyz, counts
