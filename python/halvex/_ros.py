"""Frames as ROS 2 messages in files that ROS 2 tools and Foxglove open: a bare MCAP
file (``ros2`` profile, CDR) and a rosbag2 directory (``metadata.yaml`` + MCAP).

Each frame is one ``sensor_msgs/msg/PointCloud2`` with the point layout below, its
``header.stamp`` the frame's own time from the sensor's clock. Merged frames of a rig carry
a ``sensor`` field, their points are in the vehicle's frame, and each sensor's pose goes
once on ``/tf_static`` (``tf2_msgs/msg/TFMessage``, vehicle frame id to sensor name). The messages are
built and CDR-serialised with rosbags' typestore; the MCAP container is written by
the ``mcap`` library, the bag directory by rosbags' rosbag2 writer. Both stream, one
frame at a time, and appear under their final name only when complete."""

from __future__ import annotations

import contextlib
import functools
import itertools
import os
import shutil
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Optional, Protocol

import numpy as np
import numpy.typing as npt

from ._extras import need
from ._frame import Frame

POINTS_TOPIC = "/halvex/points"
#: Where the ego velocity goes once motion estimation feeds the export (see _MotionHook).
TWIST_TOPIC = "/halvex/ego_velocity"
DEFAULT_FRAME_ID = "halvex"

POINTCLOUD2 = "sensor_msgs/msg/PointCloud2"
TWIST_STAMPED = "geometry_msgs/msg/TwistStamped"
TF_MESSAGE = "tf2_msgs/msg/TFMessage"
#: Where each sensor's pose on the vehicle goes when merged frames of a rig are written.
TF_STATIC_TOPIC = "/tf_static"

#: sensor_msgs/msg/PointField datatypes, by NumPy type
_POINTFIELD_TYPES = {"i1": 1, "u1": 2, "i2": 3, "u2": 4, "i4": 5, "u4": 6, "f4": 7, "f8": 8}

#: The point layout, little-endian, in this order: name, NumPy type, source field of the frame.
_BASE_FIELDS = (
    ("x", "<f4", "x"),
    ("y", "<f4", "y"),
    ("z", "<f4", "z"),
    ("intensity", "<f4", "reflectance"),
    ("velocity", "<f4", "velocity"),
    ("snr", "<f4", "snr"),
    ("range", "<f4", "range"),
    ("t", "<u4", "t"),
    ("ring", "<u2", "ring"),
)
_DROP_REASON = ("drop_reason", "u1", "drop_reason")
_MOVING = ("moving", "u1", None)
_SENSOR = ("sensor", "<u2", "sensor")
#: Points start on a 4-byte boundary, so every float of every point is aligned; merged frames of
#: a rig carry the sensor's index as well, in a longer step.
POINT_STEP = 36
MERGED_POINT_STEP = 40

#: What the channel (MCAP) or the bag (custom_data) says about the fields.
FIELD_NOTES = {
    "velocity": "radial velocity in m/s along the line of sight; negative = approaching the sensor, "
    "positive = moving away",
    "intensity": "calibrated reflectance",
    "t": "nanoseconds since header.stamp",
    "ring": "elevation row of the scan",
    "drop_reason": "1 = valid point; any other value says why the sensor dropped it",
    "moving": "1 = the point moves relative to the world (from the ego-motion estimate)",
    "sensor": "index in the rig of the sensor that saw the point; positions in the vehicle frame "
    "(header.frame_id), each sensor's pose on /tf_static",
}


def cloud_dtype(all_points: bool, moving: bool = False, sensor: bool = False) -> np.dtype[np.void]:
    """The record of one point in the PointCloud2 data: the base fields, then
    ``drop_reason`` when invalid points are written too, then ``moving`` with motion, then
    ``sensor`` for merged frames of a rig."""
    fields = (list(_BASE_FIELDS) + ([_DROP_REASON] if all_points else []) + ([_MOVING] if moving else [])
              + ([_SENSOR] if sensor else []))
    step = MERGED_POINT_STEP if sensor else POINT_STEP
    names, formats, offsets, at = [], [], [], 0
    for name, kind, _ in fields:
        size = np.dtype(kind).itemsize
        at = -(-at // size) * size  # each field on its own natural alignment
        names.append(name)
        formats.append(kind)
        offsets.append(at)
        at += size
    if at > step:
        raise AssertionError(f"the point layout needs {at} bytes, more than the point step {step}")
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": step})


def pointfield_datatype(kind: np.dtype[Any]) -> int:
    return _POINTFIELD_TYPES[kind.str[1:]]


@dataclass
class Motion:
    """One frame's ego motion as the export writes it: the sensor's linear velocity
    (m/s, sensor axes; a merged frame's: the vehicle's), the angular velocity where a rig
    makes it observable (rad/s; an axis no sensor pair sees is 0, as a single sensor's are)
    and, for each point written (in frame order), whether it moves."""

    linear: Optional[tuple[float, float, float]]  # None: the frame gives no trustworthy velocity
    moving: npt.NDArray[np.bool_]
    angular: tuple[float, float, float] = (0.0, 0.0, 0.0)


class _MotionHook(Protocol):
    def __call__(self, frame: Frame) -> Optional[Motion]: ...


def motion_hook() -> Optional[_MotionHook]:
    """The ego-motion estimate of each frame (``frame.motion``, else a fresh
    :func:`halvex.estimate_motion`) as the export writes it: the velocity as
    ``geometry_msgs/msg/TwistStamped`` on TWIST_TOPIC (none for a degenerate frame) and a
    ``moving`` point field."""
    from ._motion import motion_of

    def estimate(frame: Frame) -> Optional[Motion]:
        motion = motion_of(frame)
        angular = (0.0, 0.0, 0.0)
        if motion.angular_velocity is not None:
            wx, wy, wz = (c if seen else 0.0 for c, seen in zip(motion.angular_velocity, motion.angular_observable))
            angular = (wx, wy, wz)
        return Motion(None if motion.degenerate else motion.velocity, motion.moving, angular)

    return estimate


@functools.lru_cache(maxsize=1)
def _typestore() -> Any:
    """rosbags' ROS 2 types; made once, as its serialisers compile on first use."""
    typesys = need("rosbags.typesys", "ros", "writing ROS 2 messages")
    return typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)


class _Messages:
    """PointCloud2 and TwistStamped messages of frames, CDR-serialised by rosbags.
    One point buffer is reused across frames of the same size or smaller."""

    def __init__(self, frame_id: str, valid_only: bool, moving: bool, merged: bool = False) -> None:
        need("rosbags.typesys", "ros", "writing ROS 2 messages")
        self.typestore = _typestore()
        self.types = self.typestore.types
        self.frame_id = frame_id
        self.valid_only = valid_only
        self.merged = merged
        self.dtype = cloud_dtype(all_points=not valid_only, moving=moving, sensor=merged)
        written = list(_BASE_FIELDS) + ([_DROP_REASON] if not valid_only else []) + ([_SENSOR] if merged else [])
        self.names = [name for name, _, _ in written]
        self.sources = [source for _, _, source in written]
        fields: Any = self.dtype.fields
        self.point_fields = [
            self.types["sensor_msgs/msg/PointField"](
                name=name, offset=fields[name][1], datatype=pointfield_datatype(fields[name][0]), count=1)
            for name in self.dtype.names or ()
        ]
        self._buffer = np.zeros(0, self.dtype)

    def msgdef(self, msgtype: str) -> str:
        text: str = self.typestore.generate_msgdef(msgtype, ros_version=2)[0]
        return text

    def _header(self, stamp_ns: int) -> Any:
        T = self.types
        return T["std_msgs/msg/Header"](
            stamp=T["builtin_interfaces/msg/Time"](sec=stamp_ns // 1_000_000_000, nanosec=stamp_ns % 1_000_000_000),
            frame_id=self.frame_id,
        )

    def pointcloud2(self, frame: Frame, motion: Optional[Motion]) -> tuple[int, memoryview]:
        """The frame's message: its stamp (ns) and its CDR bytes."""
        if (frame.point_dtype.names or ()) != (self.sources_dtype_names()):
            raise ValueError(f"frame {frame.index} has other point fields than the first frame: merged frames "
                             "and single sensors' frames go into files of their own")
        moving = None if motion is None else motion.moving
        if moving is not None and self.valid_only and len(moving) == frame.n_points:
            moving = moving[frame.valid_mask]  # the estimate flags every row; only valid ones are written
        return self.cloud(frame.to_numpy(valid_only=self.valid_only), frame.time_ns, moving)

    def cloud(self, points: npt.NDArray[np.void], time_ns: int,
              moving: Optional[npt.NDArray[np.bool_]] = None) -> tuple[int, memoryview]:
        """The message of points (records of halvex.POINT_DTYPE) at a frame time."""
        n = len(points)
        if len(self._buffer) < n:
            self._buffer = np.zeros(n, self.dtype)
        cloud = self._buffer[:n]
        # One pass, field by field in order (structured assignment goes by position):
        # t and drop_reason are cast to their ROS types here and put right below.
        cloud[self.names] = points[self.sources]
        stamp = time_ns
        earliest = int(points["t"].min()) if n else 0
        if earliest < 0:
            # A point timed before the frame: the stamp moves back to it, so that every
            # point keeps its own time as a non-negative offset.
            stamp += earliest
            cloud["t"] = points["t"].astype(np.int64) - earliest
        if not self.valid_only and n and int(points["drop_reason"].max()) > 255:
            cloud["drop_reason"] = np.minimum(points["drop_reason"], 255)
        if "moving" in (self.dtype.names or ()):
            if moving is None or len(moving) != n:
                raise ValueError(f"the motion estimate has no moving flag for each of the {n} points")
            cloud["moving"] = moving
        T = self.types
        message = T[POINTCLOUD2](
            header=self._header(stamp),
            height=1,
            width=n,
            fields=self.point_fields,
            is_bigendian=False,
            point_step=self.dtype.itemsize,
            row_step=self.dtype.itemsize * n,
            data=cloud.view(np.uint8).reshape(-1),
            is_dense=bool((points["drop_reason"] == 1).all()),
        )
        return stamp, self.typestore.serialize_cdr(message, POINTCLOUD2)

    def sources_dtype_names(self) -> tuple[str, ...]:
        """The point fields the frames written must have (a merged frame's carry ``sensor``)."""
        from ._frame import POINT_FIELDS

        return (*POINT_FIELDS, "sensor") if self.merged else POINT_FIELDS

    def transforms(self, stamp_ns: int, rig: Any) -> memoryview:
        """Each sensor's pose on the vehicle as ``tf2_msgs/msg/TFMessage``: parent the vehicle's
        frame id, child the sensor's name."""
        T = self.types
        poses = []
        for sensor in rig.sensors:
            w, x, y, z = (float(c) for c in sensor.quaternion)
            tx, ty, tz = (float(c) for c in sensor.translation)
            poses.append(T["geometry_msgs/msg/TransformStamped"](
                header=self._header(stamp_ns),
                child_frame_id=sensor.name,
                transform=T["geometry_msgs/msg/Transform"](
                    translation=T["geometry_msgs/msg/Vector3"](x=tx, y=ty, z=tz),
                    rotation=T["geometry_msgs/msg/Quaternion"](x=x, y=y, z=z, w=w)),
            ))
        data: memoryview = self.typestore.serialize_cdr(T[TF_MESSAGE](transforms=poses), TF_MESSAGE)
        return data

    def twist(self, stamp_ns: int, linear: tuple[float, float, float],
              angular: tuple[float, float, float]) -> memoryview:
        T = self.types
        vector = T["geometry_msgs/msg/Vector3"]
        message = T[TWIST_STAMPED](
            header=self._header(stamp_ns),
            twist=T["geometry_msgs/msg/Twist"](linear=vector(*map(float, linear)),
                                               angular=vector(*map(float, angular))),
        )
        data: memoryview = self.typestore.serialize_cdr(message, TWIST_STAMPED)
        return data


class _Sink(Protocol):
    def add(self, topic: str, msgtype: str, stamp_ns: int, data: memoryview) -> None: ...


def _write_messages(sink: _Sink, messages: _Messages, frames: Iterable[Frame], topic: str,
                    motion: Optional[_MotionHook]) -> int:
    total = 0
    for frame in frames:
        rig = getattr(frame, "rig", None)
        if total == 0 and rig is not None:
            # Static: once, before the first cloud, so a player has the poses when the points come.
            sink.add(TF_STATIC_TOPIC, TF_MESSAGE, frame.time_ns, messages.transforms(frame.time_ns, rig))
        estimate = motion(frame) if motion is not None else None
        stamp, data = messages.pointcloud2(frame, estimate)
        sink.add(topic, POINTCLOUD2, stamp, data)
        if estimate is not None and estimate.linear is not None:
            sink.add(TWIST_TOPIC, TWIST_STAMPED, stamp, messages.twist(stamp, estimate.linear, estimate.angular))
        total += frame.n_valid if messages.valid_only else frame.n_points
    return total


class _McapSink:
    """A bare MCAP file, ``ros2`` profile, CDR only (older ``ros2 bag play`` skips no
    channel of another encoding)."""

    def __init__(self, f: Any, messages: _Messages, metadata: dict[str, str]) -> None:
        mcap_writer = need("mcap.writer", "ros", "writing MCAP files")
        self.writer = mcap_writer.Writer(f, compression=mcap_writer.CompressionType.NONE)
        self.writer.start(profile="ros2", library="halvex")
        self.messages = messages
        self.metadata = metadata
        self.channels: dict[str, int] = {}
        self.sequence = 0

    def add(self, topic: str, msgtype: str, stamp_ns: int, data: memoryview) -> None:
        channel = self.channels.get(topic)
        if channel is None:
            schema = self.writer.register_schema(msgtype, "ros2msg", self.messages.msgdef(msgtype).encode())
            metadata = self.metadata if msgtype == POINTCLOUD2 else {}
            if topic == TF_STATIC_TOPIC:
                metadata = {"offered_qos_profiles": _latched_qos_yaml()}
            channel = self.writer.register_channel(topic=topic, message_encoding="cdr", schema_id=schema,
                                                   metadata=metadata)
            self.channels[topic] = channel
        self.sequence += 1
        self.writer.add_message(channel_id=channel, log_time=stamp_ns, publish_time=stamp_ns,
                                sequence=self.sequence, data=data)

    def finish(self) -> None:
        self.writer.finish()


class _BagSink:
    """A rosbag2 directory through rosbags' writer (MCAP storage)."""

    def __init__(self, path: str, messages: _Messages, metadata: dict[str, str]) -> None:
        rosbag2 = need("rosbags.rosbag2", "ros", "writing ROS 2 bags")
        # Metadata version 8: the oldest rosbags writes, read by Iron, Jazzy and later.
        self.writer = rosbag2.Writer(path, version=8, storage_plugin=rosbag2.StoragePlugin.MCAP)
        for key, value in metadata.items():
            self.writer.set_custom_data(key, value)
        self.messages = messages
        self.connections: dict[str, Any] = {}
        self.writer.open()

    def add(self, topic: str, msgtype: str, stamp_ns: int, data: memoryview) -> None:
        connection = self.connections.get(topic)
        if connection is None:
            qos = _latched_qos() if topic == TF_STATIC_TOPIC else ()
            connection = self.writer.add_connection(topic, msgtype, typestore=self.messages.typestore,
                                                    offered_qos_profiles=qos)
            self.connections[topic] = connection
        self.writer.write(connection, stamp_ns, data)

    def finish(self) -> None:
        self.writer.close()

    def abort(self) -> None:
        self.writer.abort()


def _latched_qos() -> tuple[Any, ...]:
    """The QoS /tf_static is published with: kept for late subscribers (transient local), so a
    player hands the poses to whoever starts listening after the first message."""
    interfaces = need("rosbags.interfaces", "ros", "writing ROS 2 bags")
    zero = interfaces.QosTime(0, 0)
    return (interfaces.Qos(interfaces.QosHistory.KEEP_LAST, 1, interfaces.QosReliability.RELIABLE,
                           interfaces.QosDurability.TRANSIENT_LOCAL, zero, zero,
                           interfaces.QosLiveliness.AUTOMATIC, zero, False),)


def _latched_qos_yaml() -> str:
    metadata = need("rosbags.rosbag2.metadata", "ros", "writing MCAP files")
    text: str = metadata.dump_qos_v8(list(_latched_qos()))
    return text


def _metadata(valid_only: bool, moving: bool, merged: bool = False) -> dict[str, str]:
    names = cloud_dtype(all_points=not valid_only, moving=moving, sensor=merged).names or ()
    return {f"halvex.{name}": note for name, note in FIELD_NOTES.items() if name in names}


def export(
    frames: Iterator[Frame],
    path: str,
    fmt: str,
    *,
    valid_only: bool,
    frame_id: str = DEFAULT_FRAME_ID,
    topic: str = POINTS_TOPIC,
    moving: bool = False,
) -> int:
    """Write frames as an MCAP file (``fmt`` "mcap") or a rosbag2 directory ("rosbag2");
    returns the number of points written. With ``moving``, each frame's ego-motion estimate
    goes with it (see :func:`motion_hook`)."""
    if not topic.startswith("/") or topic in (TWIST_TOPIC, TF_STATIC_TOPIC):
        raise ValueError(f"bad topic {topic!r}: a ROS 2 topic starts with '/' and {TWIST_TOPIC} and "
                         f"{TF_STATIC_TOPIC} are taken")
    if not frame_id:
        raise ValueError("the frame id must not be empty")
    first = next(frames, None)
    merged = first is not None and "sensor" in (first.point_dtype.names or ())
    if first is not None:
        frames = itertools.chain([first], frames)
    motion = motion_hook() if moving else None
    messages = _Messages(frame_id, valid_only, moving=motion is not None, merged=merged)
    metadata = _metadata(valid_only, moving=motion is not None, merged=merged)
    if fmt == "mcap":
        return _export_mcap(frames, path, messages, metadata, topic, motion)
    return _export_bag(frames, path, messages, metadata, topic, motion)


def _export_mcap(frames: Iterator[Frame], path: str, messages: _Messages, metadata: dict[str, str], topic: str,
                 motion: Optional[_MotionHook]) -> int:
    partial = path + ".part"
    try:
        f = open(partial, "wb")  # noqa: SIM115 - a failure to open is told apart from one to write
    except OSError as e:
        raise OSError(f"cannot write {path}: {e.strerror}") from e
    try:
        with f:
            sink = _McapSink(f, messages, metadata)
            total = _write_messages(sink, messages, frames, topic, motion)
            sink.finish()
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise
    return total


def _export_bag(frames: Iterator[Frame], path: str, messages: _Messages, metadata: dict[str, str], topic: str,
                motion: Optional[_MotionHook]) -> int:
    """The bag is built inside ``DIR.part/`` under its final name (the MCAP file inside
    is named after the directory) and moved to ``DIR`` when complete."""
    path = os.path.normpath(path)
    if os.path.exists(path) and not (os.path.isdir(path) and not os.listdir(path)):
        raise FileExistsError(f"cannot write bag {path}: it exists already (give a new or empty directory)")
    staging = path + ".part"
    if os.path.exists(staging):
        raise FileExistsError(f"cannot write bag {path}: {staging} is left from an earlier export; remove it")
    try:
        os.mkdir(staging)
    except OSError as e:
        raise OSError(f"cannot write bag {path}: {e.strerror}") from e
    inner = os.path.join(staging, os.path.basename(path))
    try:
        sink = _BagSink(inner, messages, metadata)
        try:
            total = _write_messages(sink, messages, frames, topic, motion)
        except BaseException:
            sink.abort()
            raise
        sink.finish()
        if os.path.isdir(path):
            os.rmdir(path)  # the empty directory the user gave
        os.replace(inner, path)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return total
