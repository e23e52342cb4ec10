"""halvex: frames from a FMCW LiDAR sensor, its point streams, recordings and captures.

One call opens any source (a raw capture too, processed offline with the sensor's
configuration); halvex.capture records a raw stream and halvex.replay sends it again;
frames give their points as a NumPy structured array
with named fields; frames export to PLY, PCD, CSV, .npz (and LAS/LAZ with laspy, ROS 2
MCAP files and bags with the ``ros`` extra), render to PNG pictures, and go live to
Foxglove or Rerun with halvex.serve (the ``foxglove`` and ``rerun`` extras).
halvex.estimate_motion gives the sensor's own velocity and the moving points from one
frame's radial velocities, halvex.deskew the frame corrected for the motion during its
scan (halvex.open(..., motion=True) estimates every frame's); halvex.odometry the sensor's
pose at every frame, from KISS-ICP scan matching aided by the Doppler velocity (the ``map``
extra), and halvex.Map and halvex.build_map merge the poses' static points into a voxel
map in bounded memory. halvex.Rig reads a rig file: the sensors one vehicle carries, with
their configurations and poses; with halvex.open(..., rig="rig.json") they are one source
of merged frames in the vehicle's axes.

Example:
    >>> import halvex
    >>> with halvex.open("run.hlvx") as source:  # doctest: +SKIP
    ...     for frame in source:
    ...         points = frame.to_numpy(valid_only=True)
    ...         print(frame.index, frame.time_ns, points["velocity"].mean())
    ...     print(source.stats)
"""

import contextlib as _contextlib
import logging as _logging

import halvex_api as _halvex_api

from . import _native
from ._capture import capture, replay
from ._endpoint import Endpoint
from ._export import FORMATS, export
from ._frame import POINT_DTYPE, POINT_FIELDS, POINT_MEANINGS, POINT_UNITS, Frame
from ._map import Map, build_map
from ._motion import MOTION_OPTIONS, Motion, deskew, estimate_motion
from ._native import Rig
from ._odometry import ODOMETRY_OPTIONS, ODOMETRY_STATUSES, OdometryPose, odometry
from ._render import render, render_gif, render_map
from ._rig import MERGED_POINT_DTYPE, MergedFrame, RigSource
from ._serve import ServeStats, serve
from ._sources import (
    DEFAULT_QUEUE_DEPTH,
    CaptureSource,
    PointStreamSource,
    RecordingSource,
    SensorSource,
    Source,
    Stats,
    open,
)

__version__ = "0.7.1"

__all__ = [
    "DEFAULT_QUEUE_DEPTH",
    "FORMATS",
    "MERGED_POINT_DTYPE",
    "MOTION_OPTIONS",
    "ODOMETRY_OPTIONS",
    "ODOMETRY_STATUSES",
    "POINT_DTYPE",
    "POINT_FIELDS",
    "POINT_MEANINGS",
    "POINT_UNITS",
    "CaptureSource",
    "Endpoint",
    "Frame",
    "Map",
    "MergedFrame",
    "Motion",
    "OdometryPose",
    "PointStreamSource",
    "RecordingSource",
    "Rig",
    "RigSource",
    "SensorSource",
    "ServeStats",
    "Source",
    "Stats",
    "__version__",
    "build_map",
    "capture",
    "deskew",
    "estimate_motion",
    "export",
    "init_logging",
    "odometry",
    "open",
    "render",
    "render_gif",
    "render_map",
    "replay",
    "serve",
]

_logging.getLogger("halvex").addHandler(_logging.NullHandler())


def init_logging() -> None:
    """Turn on the library's log output on stderr (``HALVEX_LOG`` sets the filter), for
    the native parts of both halvex_api and halvex, and show this package's own
    warnings. Calling it again does nothing."""
    with _contextlib.suppress(RuntimeError):  # installed before: fine
        _halvex_api.init_halvex_logging()
    _native.init_logging()
    logger = _logging.getLogger("halvex")
    if not any(
        isinstance(h, _logging.StreamHandler) and not isinstance(h, _logging.NullHandler) for h in logger.handlers
    ):
        handler = _logging.StreamHandler()
        handler.setFormatter(_logging.Formatter("%(asctime)s %(levelname)s halvex: %(message)s"))
        logger.addHandler(handler)
        logger.setLevel(_logging.INFO)
