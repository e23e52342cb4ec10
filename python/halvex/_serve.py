"""halvex.serve: frames live to Foxglove or to Rerun's web viewer, from a live sensor,
a point stream, a recording or a capture.

Foxglove gets a WebSocket server (foxglove-sdk) with one ``foxglove.PointCloud``
channel: every point field as the frame gives it, the pose identity, the frame's
time from the sensor. Merged frames of a rig add each sensor's pose on the vehicle
(``foxglove.FrameTransforms`` on ``/tf``). Files are paced at their recorded rate (times ``speed``);
live sources as they come."""

from __future__ import annotations

import contextlib
import os
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Callable, Optional, Protocol, Union

import numpy as np

import halvex_api

from ._extras import need
from ._frame import Frame
from ._ros import FIELD_NOTES, POINTS_TOPIC
from ._sources import PathLike, Source
from ._sources import open as open_source

FOXGLOVE_PORT = 8765
#: The channel of a rig's sensor poses (``foxglove.FrameTransforms``).
TRANSFORMS_TOPIC = "/tf"
RERUN_WEB_PORT = 9090
RERUN_GRPC_PORT = 9876

#: A gap in sensor time longer than this (or a step back) starts the pacing afresh
#: instead of being waited out: recordings of several runs, or a sensor restart.
PACING_GAP_S = 10.0
#: How far publishing may fall behind the recorded pace before it stops catching up.
PACING_SLACK_S = 1.0
#: How often waits look at the stop event.
_POLL_S = 0.2

_FOXGLOVE_TYPES = {"u1": "Uint8", "i1": "Int8", "u2": "Uint16", "i2": "Int16", "u4": "Uint32", "i4": "Int32",
                   "f4": "Float32", "f8": "Float64"}


class _Viewer(Protocol):
    url: str

    def publish(self, frame: Frame) -> None: ...

    def close(self, complete: bool) -> None: ...


@dataclass(frozen=True)
class ServeStats:
    """What a serve session did."""

    frames: int
    """Frames published."""
    passes: int
    """Passes over the source (more than one with ``loop``)."""
    mcap: Optional[str]
    """The MCAP file written beside, if any."""


class _Pacer:
    """Waits until a frame is due: the sensor time since the first frame, divided by
    ``speed``, after the wall time it was published at."""

    def __init__(self, speed: float) -> None:
        self.speed = speed
        self.anchor: Optional[tuple[float, int]] = None
        self.last_ns = 0

    def wait(self, time_ns: int, stop: threading.Event) -> bool:
        """False when stopped while waiting."""
        if self.speed <= 0:
            return not stop.is_set()
        now = time.monotonic()
        gap = (time_ns - self.last_ns) / 1e9
        self.last_ns = time_ns
        if self.anchor is None or gap < 0 or gap > PACING_GAP_S:
            self.anchor = (now, time_ns)
        due = self.anchor[0] + (time_ns - self.anchor[1]) / 1e9 / self.speed
        if now - due > PACING_SLACK_S:
            self.anchor = (now, time_ns)  # fell behind: go on at pace from here, no burst
            due = now
        while (delay := due - time.monotonic()) > 0:
            if stop.wait(min(delay, _POLL_S)):
                return False
        return not stop.is_set()


class FoxgloveServer:
    """A Foxglove WebSocket server with one PointCloud channel, and optionally an
    MCAP file of the same channel (written as ``FILE.part`` until it is complete)."""

    def __init__(self, host: str, port: int, topic: str, frame_id: str, mcap: Optional[str], valid_only: bool) -> None:
        foxglove = need("foxglove", "foxglove", "serving frames to Foxglove")
        from foxglove.channels import PointCloudChannel

        self.frame_id = frame_id
        self.valid_only = valid_only
        self.context = foxglove.Context()
        self.mcap = mcap
        self.writer = None
        if mcap is not None:
            try:
                self.writer = foxglove.open_mcap(mcap + ".part", allow_overwrite=True, context=self.context)
            except Exception as e:  # the SDK reports file errors as its own type
                raise OSError(f"cannot write {mcap}: {e}") from e
        try:
            self.server = foxglove.start_server(name="halvex", host=host, port=port, context=self.context)
        except Exception as e:
            self._drop_mcap()
            raise OSError(f"cannot serve Foxglove on {host}:{port}: {e}") from e
        self.channel = PointCloudChannel(topic, metadata={"halvex.velocity": FIELD_NOTES["velocity"]},
                                         context=self.context)
        self.transforms: Any = None  # the channel of a rig's sensor poses, made with the first merged frame
        self._fields: dict[np.dtype[np.void], list[Any]] = {}
        self.url = f"ws://{host}:{self.server.port}"

    def fields(self, dtype: np.dtype[np.void]) -> list[Any]:
        """The point layout of a record type (merged frames carry ``sensor`` too)."""
        if dtype not in self._fields:
            from foxglove.messages import PackedElementField, PackedElementFieldNumericType

            layout: Any = dtype.fields
            self._fields[dtype] = [
                PackedElementField(name=name, offset=layout[name][1],
                                   type=getattr(PackedElementFieldNumericType,
                                                _FOXGLOVE_TYPES[layout[name][0].str[1:]]))
                for name in dtype.names or ()
            ]
        return self._fields[dtype]

    def publish(self, frame: Frame) -> None:
        from foxglove.messages import PointCloud, Pose, Quaternion, Timestamp, Vector3

        points = frame.to_numpy(valid_only=self.valid_only)
        stamp = frame.time_ns
        rig = getattr(frame, "rig", None)
        if rig is not None:
            self._publish_poses(rig, stamp)
        self.channel.log(
            PointCloud(
                timestamp=Timestamp(stamp // 1_000_000_000, stamp % 1_000_000_000),
                frame_id=self.frame_id,
                pose=Pose(position=Vector3(x=0.0, y=0.0, z=0.0), orientation=Quaternion(w=1.0)),
                point_stride=frame.point_dtype.itemsize,
                fields=self.fields(frame.point_dtype),
                data=points.tobytes(),
            ),
            log_time=stamp,
        )

    def _publish_poses(self, rig: Any, stamp: int) -> None:
        """Each sensor's pose on the vehicle (parent the points' frame id, child the sensor's
        name), with every merged frame: a client that connects later gets them too."""
        from foxglove.channels import FrameTransformsChannel
        from foxglove.messages import FrameTransform, FrameTransforms, Quaternion, Timestamp, Vector3

        if self.transforms is None:
            self.transforms = FrameTransformsChannel(TRANSFORMS_TOPIC, context=self.context)
        when = Timestamp(stamp // 1_000_000_000, stamp % 1_000_000_000)
        poses = []
        for sensor in rig.sensors:
            w, x, y, z = (float(c) for c in sensor.quaternion)
            tx, ty, tz = (float(c) for c in sensor.translation)
            poses.append(FrameTransform(timestamp=when, parent_frame_id=self.frame_id, child_frame_id=sensor.name,
                                        translation=Vector3(x=tx, y=ty, z=tz),
                                        rotation=Quaternion(x=x, y=y, z=z, w=w)))
        self.transforms.log(FrameTransforms(transforms=poses), log_time=stamp)

    def _drop_mcap(self) -> None:
        if self.writer is not None and self.mcap is not None:
            with contextlib.suppress(Exception):
                self.writer.close()
            with contextlib.suppress(OSError):
                os.unlink(self.mcap + ".part")
            self.writer = None

    def close(self, complete: bool) -> None:
        self.server.stop()
        if not complete:
            self._drop_mcap()
        elif self.writer is not None and self.mcap is not None:
            self.writer.close()
            os.replace(self.mcap + ".part", self.mcap)


def _frames(source: Source, stop: threading.Event) -> Iterator[Frame]:
    while not stop.is_set():
        frame = source.next(timeout=_POLL_S)
        if frame is not None:
            yield frame
        elif source.finished:
            return


Opener = Callable[[], Source]


def _check_options(speed: float, rerun: bool, mcap: Optional[str]) -> None:
    if speed < 0:
        raise ValueError(f"speed must be 0 (as fast as possible) or positive, not {speed}")
    if rerun and mcap is not None:
        raise ValueError("the MCAP file is written from the Foxglove channel: give mcap without rerun")
    if mcap is not None:
        directory = os.path.dirname(os.path.abspath(mcap))
        if not os.path.isdir(directory) or not os.access(directory, os.W_OK):
            raise OSError(f"cannot write {mcap}: directory {directory} does not exist or is not writable")


def _opener(source: Union[PathLike, Source, halvex_api.PeltraConfig, None],
            config: Union[PathLike, halvex_api.PeltraConfig, None],
            rig: Union[PathLike, Any, None] = None) -> tuple[Optional[Opener], Source]:
    """How to open the source again (files only), and the source opened once."""
    if isinstance(source, Source):
        return None, source
    if isinstance(source, halvex_api.PeltraConfig):
        return None, open_source(source)

    def again() -> Source:
        if rig is not None or source is None:
            return open_source(source, rig=rig, filter_points=False)
        return open_source(source, config=config, filter_points=False)

    first = again()
    return (None if first.live else again), first


def serve(
    source: Union[PathLike, Source, halvex_api.PeltraConfig, None],
    *,
    config: Union[PathLike, halvex_api.PeltraConfig, None] = None,
    rig: Union[PathLike, Any, None] = None,
    host: str = "127.0.0.1",
    port: Optional[int] = None,
    speed: float = 1.0,
    loop: bool = False,
    mcap: Union[PathLike, None] = None,
    rerun: bool = False,
    grpc_port: int = RERUN_GRPC_PORT,
    color: str = "range",
    topic: str = POINTS_TOPIC,
    frame_id: str = "halvex",
    valid_only: bool = False,
    stop: Optional[threading.Event] = None,
    started: Optional[Callable[[str], None]] = None,
) -> ServeStats:
    """Publish every frame of a source live, until the source ends or ``stop`` is set.

    Args:
        source: a recording, a capture (with ``config``), a sensor configuration
            (``.json`` or ``PeltraConfig``), or an open :class:`Source` (a live sensor or
            point stream from :func:`halvex.open`); it is closed when serving ends.
        config: the sensor configuration of a capture.
        rig: several sensors as one (a rig file or ``halvex.Rig``): their merged frames, live
            (``source`` None) or from a capture of all their streams (see :func:`halvex.open`);
            a folder of ``halvex record --rig`` needs none.
        host, port: where the Foxglove WebSocket server listens (default 127.0.0.1:8765;
            port 0: a free one). With ``rerun``, ``port`` is the web viewer's (default 9090).
        speed: files are paced at their recorded rate times this; 0: as fast as possible.
        loop: read a file again from its start when it ends.
        mcap: also write the Foxglove channel to this MCAP file (Foxglove only).
        rerun: serve Rerun's web viewer instead of Foxglove, the frames over gRPC on
            ``grpc_port``, the points coloured by ``color`` (range, velocity or snr).
        topic, frame_id: the Foxglove channel's topic and the points' frame id.
        valid_only: publish only valid points (otherwise all, with ``drop_reason``).
        stop: set it to end serving (from another thread or a signal handler).
        started: called with the URL to open once the server listens.

    Returns:
        :class:`ServeStats`. Foxglove's MCAP file appears under its name when serving ends
        cleanly (the source ended or ``stop`` was set) and is removed after an error.
        Rerun's web viewer page stays served until the process ends (the SDK cannot stop it).

    Raises:
        OSError: the port is in use or the file cannot be written; ValueError: bad options;
        ImportError: the ``foxglove`` or ``rerun`` extra is not installed.

    Example:
        >>> halvex.serve("run.hlvx", loop=True)  # doctest: +SKIP
    """
    mcap_path = os.fspath(mcap) if mcap is not None else None
    try:
        _check_options(speed, rerun, mcap_path)
    except BaseException:
        if isinstance(source, Source):
            source.close()
        raise
    stop = stop if stop is not None else threading.Event()
    reopen, current = _opener(source, config, rig)
    if loop and reopen is None:
        current.close()
        raise ValueError(f"loop needs a file to read again, not {current.kind} {current.description}")
    sink: _Viewer
    try:
        if rerun:
            from ._rerun import WebViewer

            sink = WebViewer(RERUN_WEB_PORT if port is None else port, grpc_port, color, host)
        else:
            sink = FoxgloveServer(host, FOXGLOVE_PORT if port is None else port, topic, frame_id, mcap_path,
                                  valid_only)
    except BaseException:
        current.close()
        raise
    frames = passes = 0
    complete = False
    try:
        if started is not None:
            started(sink.url)
        while not stop.is_set():
            pacer = _Pacer(0.0 if current.live else speed)
            in_pass = 0
            for frame in _frames(current, stop):
                if not pacer.wait(frame.time_ns, stop):
                    break
                sink.publish(frame)
                in_pass += 1
            current.close()
            passes += 1
            frames += in_pass
            if not loop or stop.is_set() or reopen is None:
                break
            if in_pass == 0:
                raise ValueError(f"no frame in {current.description} to serve again")
            current = reopen()
        complete = True
    finally:
        current.close()
        sink.close(complete)
    return ServeStats(frames=frames, passes=passes, mcap=mcap_path if not rerun else None)
