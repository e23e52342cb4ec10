"""halvex.Frame: one frame with named point fields, over a halvex_api.HalvexFrame."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, Optional, Sequence

import numpy as np
import numpy.typing as npt

import halvex_api

from . import _native

if TYPE_CHECKING:
    from ._motion import Motion

#: The structured dtype of :meth:`Frame.to_numpy`, one field per point attribute:
#: ``x, y, z`` (m), ``velocity`` (radial, m/s), ``snr`` (linear), ``reflectance``,
#: ``range`` (m), ``azimuth`` and ``elevation`` (rad), ``noise_mean``, ``min_ramp_snr``,
#: ``t`` (ns since the frame time), ``point_index``, ``drop_reason`` (1 = valid) and
#: ``ring`` (elevation row).
POINT_DTYPE: np.dtype[np.void] = _native.point_dtype()

#: The names of the point fields, in record order.
POINT_FIELDS: tuple[str, ...] = tuple(POINT_DTYPE.names or ())


def check_fields(fields: Optional[Iterable[str]]) -> list[str]:
    """The requested field names (all when None); KeyError naming any unknown one."""
    if fields is None:
        return list(POINT_FIELDS)
    names = [fields] if isinstance(fields, str) else list(fields)
    for name in names:
        if name not in POINT_DTYPE.names:  # type: ignore[operator]
            raise KeyError(f"no point field {name!r}; the fields are: {', '.join(POINT_FIELDS)}")
    return names


class Frame:
    """One frame of points.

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

    __slots__ = ("_raw", "_motion")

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

    def __repr__(self) -> str:
        return (
            f"halvex.Frame(index={self.index}, time_ns={self.time_ns}, n_points={self.n_points}, "
            f"n_valid={self.n_valid}, device_id={self.device_id!r})"
        )
