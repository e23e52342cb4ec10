"""halvex.Frame: one frame with named point fields, over a halvex_api.HalvexFrame.

Conventions of every point, in the sensor's own frame:

- axes: x forward, y left, z up (right-handed), origin at the sensor, metres;
- ``azimuth`` grows towards +y (to the left), ``elevation`` towards +z (up), radians;
- ``velocity`` is the radial velocity in m/s, the rate of change of ``range``:
  negative = approaching the sensor, positive = receding;
- ``snr`` is linear (a ratio, not dB): the summed peak magnitudes of the up and down ramp
  over their summed noise, times the row's reflectance scale factor (1 without a
  calibration file);
- ``reflectance`` is relative, not a percentage: range² (m²) times the mean raw peak
  magnitude, times the same row factor; compare it between points of one sensor;
- ``t`` is nanoseconds since the frame time, ``time_ns`` nanoseconds since the Unix epoch (UTC).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import numpy.typing as npt

import halvex_api

from . import _native

if TYPE_CHECKING:
    from ._motion import Motion

#: The structured dtype of :meth:`Frame.to_numpy`, one field per point attribute (see
#: ``POINT_UNITS`` and the module's conventions).
POINT_DTYPE: np.dtype[np.void] = _native.point_dtype()

#: The names of the point fields, in record order.
POINT_FIELDS: tuple[str, ...] = tuple(POINT_DTYPE.names or ())

#: The unit of each point field (what export headers and the documentation say).
POINT_UNITS: dict[str, str] = {
    "x": "m",
    "y": "m",
    "z": "m",
    "velocity": "m/s",
    "snr": "linear",
    "reflectance": "relative",
    "range": "m",
    "azimuth": "rad",
    "elevation": "rad",
    "noise_mean": "raw",
    "min_ramp_snr": "linear",
    "t": "ns",
    "point_index": "index",
    "drop_reason": "code",
    "ring": "row",
}

#: What each point field means, one line each, for file headers and help().
POINT_MEANINGS: dict[str, str] = {
    "x": "forward, m",
    "y": "left, m",
    "z": "up, m",
    "velocity": "radial velocity, m/s, negative = approaching, positive = receding",
    "snr": "signal-to-noise ratio, linear (not dB), times the row's reflectance scale factor",
    "reflectance": "relative: range^2 (m^2) x mean raw peak magnitude x the row's scale factor",
    "range": "distance from the sensor, m",
    "azimuth": "rad, atan2(y, x), positive = left",
    "elevation": "rad, positive = up",
    "noise_mean": "raw noise estimate (0 in the sensor client's frames)",
    "min_ramp_snr": "linear (0 in the sensor client's frames)",
    "t": "ns since the frame time",
    "point_index": "azimuth index << 12 | elevation row",
    "drop_reason": "1 = valid, other values say why the point was dropped",
    "ring": "elevation row, point_index & 0xfff",
}

#: Bits of ``point_index`` that hold the elevation row; the azimuth index is above them.
ROW_BITS = 12


def check_fields(fields: Optional[Iterable[str]]) -> list[str]:
    """The requested field names (all when None); KeyError naming any unknown one."""
    if fields is None:
        return list(POINT_FIELDS)
    names = [fields] if isinstance(fields, str) else list(fields)
    for name in names:
        if name not in POINT_DTYPE.names:  # type: ignore[operator]
            raise KeyError(f"no point field {name!r}; the fields are: {', '.join(POINT_FIELDS)}")
    return names


def _packed(indices: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """Indices divided by their common step, so that a numbering by twos leaves no empty rows."""
    step = int(np.gcd.reduce(indices)) if indices.size else 1
    return indices // step if step > 1 else indices



def image_of(points: npt.NDArray[np.void], values: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    """`values` (one per row of `points`) laid out as :meth:`Frame.range_image` lays out a field."""
    rows = _packed(points["ring"].astype(np.int64))
    columns = _packed((points["point_index"] >> ROW_BITS).astype(np.int64))
    image = np.full((int(rows.max(initial=-1)) + 1, int(columns.max(initial=-1)) + 1), np.nan, np.float32)
    image[rows, columns] = values
    return image

class Frame:
    """One frame of points.

    Points: ``to_numpy()`` (every field, see ``POINT_FIELDS``), ``field(name)`` or
    ``frame[name]`` (one field), ``xyz`` ((N, 3) positions), ``range_image(name)`` (a
    field laid out by elevation row and azimuth index), ``valid_mask``.

    Conventions: x forward, y left, z up (metres); ``velocity`` radial in m/s,
    negative = approaching, positive = receding; ``snr`` linear (not dB); ``reflectance`` relative
    (range² times raw peak magnitude, times the row's scale factor); ``azimuth`` and
    ``elevation`` in radians, positive to the left and up; ``t`` in ns since ``time_ns``.
    ``halvex.POINT_UNITS`` has the unit of every field, ``halvex.POINT_MEANINGS`` a line on each.

    Example:
        >>> import halvex, halvex_api
        >>> frame = halvex.Frame(halvex_api.create_test_frame(frame_index=7, elevations=2, azimuths=3))
        >>> frame.index, len(frame)
        (7, 6)
        >>> points = frame.to_numpy()
        >>> float(points["range"][0])
        10.0
        >>> bool(frame.valid_mask.all())
        True
    """

    __slots__ = ("_motion", "_raw")

    def __init__(self, raw: halvex_api.HalvexFrame) -> None:
        if not isinstance(raw, halvex_api.HalvexFrame):
            raise TypeError(f"halvex.Frame wraps a halvex_api.HalvexFrame, not {type(raw).__name__}")
        self._raw = raw
        self._motion: Optional[Motion] = None

    @property
    def motion(self) -> Optional[Motion]:
        """The sensor's motion estimated from this frame (:class:`halvex.Motion`) when its
        source was opened with ``motion=True``; None otherwise (see
        :func:`halvex.estimate_motion`)."""
        return self._motion

    @property
    def point_dtype(self) -> np.dtype[np.void]:
        """The structured dtype :meth:`to_numpy` gives (``POINT_DTYPE``; merged frames add a field)."""
        return POINT_DTYPE

    @property
    def raw(self) -> halvex_api.HalvexFrame:
        """The underlying ``halvex_api.HalvexFrame``."""
        return self._raw

    @property
    def index(self) -> int:
        """The frame index from the sensor."""
        return self._raw.frame_index

    @property
    def time_ns(self) -> int:
        """Frame time in integer nanoseconds since the Unix epoch."""
        return _native.frame_time_ns(self._raw)

    @property
    def timestamp(self) -> float:
        """Frame time in seconds since the Unix epoch (float; see ``time_ns``)."""
        return self._raw.timestamp

    @property
    def device_id(self) -> str:
        """Device identifier, e.g. ``SIM-001``."""
        return self._raw.device_id

    @property
    def versions(self) -> dict[str, str]:
        """The versions in the frame's header: ``proto``, ``api``, ``firmware``, ``hdl``."""
        return _native.frame_versions(self._raw)

    @property
    def n_points(self) -> int:
        """Number of points, valid or not."""
        return self._raw.n_points

    @property
    def n_valid(self) -> int:
        """Number of valid points (drop reason 1)."""
        return self._raw.n_valid_points

    def __len__(self) -> int:
        return self._raw.n_points

    @property
    def valid_mask(self) -> npt.NDArray[np.bool_]:
        """Per point, True when it is valid."""
        return _native.frame_valid_mask(self._raw)

    def to_numpy(self, fields: Optional[Sequence[str]] = None, *, valid_only: bool = False) -> npt.NDArray[np.void]:
        """The points as a structured array with the fields of ``POINT_DTYPE``.

        Args:
            fields: only these fields (a view of the full record); all when None.
            valid_only: only the valid points.

        Raises:
            KeyError: naming a field that does not exist.

        Example:
            >>> xyz = frame.to_numpy(["x", "y", "z"])  # doctest: +SKIP
        """
        names = check_fields(fields)
        points = _native.frame_points(self._raw, valid_only)
        return points if fields is None else points[names]

    def field(self, name: str, *, valid_only: bool = False) -> npt.NDArray[np.generic]:
        """One point field as a plain array, e.g. ``frame.field("velocity")``."""
        check_fields([name])
        return np.ascontiguousarray(_native.frame_points(self._raw, valid_only)[name])

    def __getitem__(self, name: str) -> npt.NDArray[np.generic]:
        return self.field(name)

    @property
    def xyz(self) -> npt.NDArray[np.float32]:
        """Every point's position as an (N, 3) float32 array of x, y, z in metres (x forward,
        y left, z up); ``frame.xyz[frame.valid_mask]`` keeps the valid ones."""
        points = _native.frame_points(self._raw, False)
        xyz = np.empty((len(points), 3), np.float32)
        for column, name in enumerate(("x", "y", "z")):
            xyz[:, column] = points[name]
        return xyz

    def range_image(self, name: str = "range", *, valid_only: bool = True) -> npt.NDArray[np.float32]:
        """One field laid out as an image: row = elevation row (``ring``), column = azimuth
        index (``point_index >> 12``), in the sensor's numbering divided by its step (the
        sensor numbers its elevation rows 0, 2, 4 ...: they become rows 0, 1, 2 ...); NaN
        where the frame has no (valid) point.

        Example:
            >>> import halvex, halvex_api
            >>> frame = halvex.Frame(halvex_api.create_test_frame(elevations=2, azimuths=3))
            >>> frame.range_image().shape
            (2, 3)
        """
        check_fields([name])
        points = _native.frame_points(self._raw, valid_only)
        return image_of(points, points[name])

    def __repr__(self) -> str:
        return (
            f"halvex.Frame(index={self.index}, time_ns={self.time_ns}, n_points={self.n_points}, "
            f"n_valid={self.n_valid}, device_id={self.device_id!r})"
        )
