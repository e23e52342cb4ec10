"""halvex.open and the sources it returns: one API for a live sensor, a live
point stream, a recording and a raw capture."""

from __future__ import annotations

import builtins
import logging
import os
import time
from dataclasses import dataclass, fields
from typing import Any, Iterator, Optional, Union

import halvex_api

from . import _native
from ._frame import Frame

log = logging.getLogger("halvex")

PathLike = Union[str, "os.PathLike[str]"]

#: Seconds without a single datagram after which a live source says once what
#: it listens on.
SILENCE_WARNING_S = 3.0

RECORDING_MAGIC = b"HLVX"
CAPTURE_MAGICS = (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d", b"\x0a\x0d\x0d\x0a")
CAPTURE_SUFFIXES = (".pcap", ".pcapng", ".cap")

#: Frames a live source keeps for a caller that falls behind: 16 frames, 1.6 s
#: at the sensor's 10 frames per second.
DEFAULT_QUEUE_DEPTH: int = _native.DEFAULT_FRAME_QUEUE_DEPTH


@dataclass(frozen=True)
class Stats:
    """Counters of a source. Live sources fill the datagram counters; every
    source counts the frames it handed out."""

    datagrams: int = 0
    """Datagrams received, duplicates and garbage included."""
    lost: int = 0
    """Datagrams missing from the sequence (sent by the sensor, never received)."""
    duplicated: int = 0
    """Datagrams received twice."""
    garbage: int = 0
    """Datagrams that were no sensor packet."""
    backpressure_dropped: int = 0
    """Datagrams dropped because the processing fell behind."""
    groups_dropped: int = 0
    """Point groups lost from a point stream."""
    frames_read: int = 0
    """Frames handed to the caller."""
    frames_replaced: int = 0
    """Frames replaced by a newer one before the caller took them (``latest_only`` live sources)."""
    frames_overflowed: int = 0
    """Frames dropped, oldest first, because the frame queue was full (the caller fell behind)."""
    frames_missing: int = 0
    """Frames that never came complete from the stream: frame indices skipped before the queue."""
    frames_waiting: int = 0
    """Frames in the queue, not yet taken."""
    queue_depth: int = 0
    """Frames the queue holds; 0 for a ``latest_only`` live source."""

    @property
    def frames_lost(self) -> int:
        """Frames the source completed or the stream lacked that never reached the caller."""
        return self.frames_replaced + self.frames_overflowed + self.frames_missing

    @classmethod
    def from_counters(cls, counters: dict[str, int]) -> "Stats":
        known = {f.name for f in fields(cls)}
        return cls(**{k: int(v) for k, v in counters.items() if k in known})


class Source:
    """A source of frames. Use it as a context manager and iterate over it.

    Example:
        >>> with halvex.open("run.hlvx") as source:  # doctest: +SKIP
        ...     for frame in source:
        ...         print(frame.index, frame.to_numpy()["range"].mean())
    """

    #: "sensor", "points", "recording" or "capture"
    kind: str = ""

    def __init__(self, description: str) -> None:
        self.description = description
        self._closed = False
        self._frames_read = 0

    # -- what each source provides --------------------------------------------------------------
    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        raise NotImplementedError

    def _counters(self) -> dict[str, int]:
        return {}

    def _close(self) -> None:
        pass

    @property
    def finished(self) -> bool:
        """True once the source can give no more frames (end of file, closed, stopped)."""
        return self._closed

    # -- the common API --------------------------------------------------------------------------
    def next(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next frame, waiting up to ``timeout`` seconds (None: as long as it takes) without
        holding the interpreter lock; None on timeout or when the source is finished."""
        if self._closed:
            return None
        raw = self._next_raw(timeout)
        if raw is None:
            return None
        self._frames_read += 1
        return Frame(raw)

    def __iter__(self) -> Iterator[Frame]:
        while True:
            frame = self.next(timeout=None)
            if frame is None:
                return
            yield frame

    @property
    def stats(self) -> Stats:
        """The counters the library keeps for this source."""
        counters = {"frames_read": self._frames_read}
        counters.update(self._counters())
        counters["frames_read"] = max(counters["frames_read"], self._frames_read)
        return Stats.from_counters(counters)

    def stop(self) -> None:
        """Stop receiving (live sensor sources); frames already queued can still be taken with
        ``next()``, after which the source is finished. Other sources ignore it."""

    def close(self) -> None:
        """Stop receiving or close the file; safe to call again."""
        if not self._closed:
            self._closed = True
            self._close()

    def __enter__(self) -> "Source":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<halvex source: {self.kind} {self.description} ({state})>"


class RecordingSource(Source):
    """Frames of a ``.hlvx`` recording, as fast as they can be read or paced at ``rate``."""

    kind = "recording"

    def __init__(self, path: str, rate: Optional[float] = None, filter_points: Optional[bool] = None) -> None:
        super().__init__(path)
        self._playback = halvex_api.HalvexPlayback(rate=rate, filter_points=filter_points)
        try:
            self._playback.open(path)
        except OSError as e:
            raise OSError(f"cannot read recording {path}: {e}") from e
        self._ended = False

    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        if self._ended:
            return None
        try:
            return next(self._playback)
        except StopIteration:
            self._ended = True
            return None
        except OSError as e:
            raise OSError(f"damaged recording {self.description}: {e}") from e

    @property
    def finished(self) -> bool:
        return self._closed or self._ended


class _LiveSource(Source):
    """A source over one of the native live streams; warns once about silence."""

    def __init__(self, stream: Any, description: str) -> None:
        super().__init__(description)
        self._stream = stream
        self._started = time.monotonic()
        self._warned = False

    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        # Waits in slices so the silence check runs while nothing arrives.
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            slice_s = 0.5 if deadline is None else max(0.0, min(0.5, deadline - time.monotonic()))
            raw: Optional[halvex_api.HalvexFrame] = self._stream.next(slice_s)
            if raw is not None:
                return raw
            self._check_silence()
            if not self._stream.running or (deadline is not None and time.monotonic() >= deadline):
                return None

    def _check_silence(self) -> None:
        if self._warned or time.monotonic() - self._started < SILENCE_WARNING_S:
            return
        if self._stream.stats().get("datagrams", 0) == 0:
            self._warned = True
            log.warning(
                "no datagram received in %.0f s on %s: usually a wrong interface address, multicast group "
                "or port, or a firewall dropping UDP",
                SILENCE_WARNING_S,
                self._stream.where,
            )

    def _counters(self) -> dict[str, int]:
        return dict(self._stream.stats())

    def _close(self) -> None:
        self._stream.close()

    @property
    def finished(self) -> bool:
        return self._closed or (not self._stream.running and self._stream.stats().get("frames_waiting", 0) == 0)


class SensorSource(_LiveSource):
    """A live sensor: its raw stream turned into frames by the sensor client. With a
    ``queue_depth`` (the default from :func:`open`) every frame is kept in order until taken;
    with 0 only the newest frame is (for a live display)."""

    kind = "sensor"

    def __init__(self, config: halvex_api.PeltraConfig, queue_depth: int = DEFAULT_QUEUE_DEPTH) -> None:
        stream = _native.SensorStream(config, queue_depth)
        super().__init__(stream, stream.where)

    def stop(self) -> None:
        if not self._closed:
            self._stream.stop()


class PointStreamSource(_LiveSource):
    """A live point stream (points computed by the sensor); ``queue_depth`` as for
    :class:`SensorSource`."""

    kind = "points"

    def __init__(
        self,
        bind_addr: str,
        group: str,
        interface: str,
        filter_points: bool = True,
        queue_depth: int = DEFAULT_QUEUE_DEPTH,
    ) -> None:
        stream = _native.PointStream(bind_addr, group, interface, filter_points, False, queue_depth)
        super().__init__(stream, stream.where)


class CaptureSource(Source):
    """A raw capture processed offline with a sensor configuration: the datagrams of
    the configuration's group and port go through the sensor client's processing, as
    fast as the CPU allows, and give the frames the live client would have given.

    ``stats`` counts like a live sensor source: ``datagrams`` matching the
    configuration, ``lost`` and ``duplicated`` by their sequence IDs, ``garbage`` for
    those that were no sensor packet."""

    kind = "capture"

    def __init__(self, path: str, config: halvex_api.PeltraConfig) -> None:
        super().__init__(path)
        try:
            self._processor = _native.OfflineProcessor(path, config)
        except OSError as e:
            raise OSError(f"cannot read capture {path}: {e}") from e
        self._ended = False

    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        if self._ended:
            return None
        try:
            return next(self._processor)
        except StopIteration:
            self._ended = True
            return None
        except OSError as e:
            raise OSError(f"damaged capture {self.description}: {e}") from e

    def _counters(self) -> dict[str, int]:
        counts = self._processor.counts()
        drops = self._processor.receiver_drops()
        return {
            "datagrams": counts["datagrams"],
            "lost": drops["dsp_dropped"] + drops["heartbeat_dropped"],
            "duplicated": drops["dsp_duplicates"] + drops["heartbeat_duplicates"],
            "garbage": drops["unparsed"],
        }

    @property
    def capture_seconds(self) -> float:
        """Capture time from the first to the latest datagram processed so far, in seconds."""
        return self._processor.capture_seconds

    @property
    def finished(self) -> bool:
        return self._closed or self._ended


def _file_kind(path: str) -> str:
    if not os.path.exists(path):
        raise FileNotFoundError(f"no such file: {path}")
    if os.path.isdir(path):
        raise IsADirectoryError(f"is a directory, not a recording or capture: {path}")
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".json":
        return "config"
    try:
        with builtins.open(path, "rb") as f:
            head = f.read(4)
    except OSError as e:
        raise OSError(f"cannot read {path}: {e.strerror}") from e
    if head == RECORDING_MAGIC or suffix == ".hlvx":
        return "recording"
    if head in CAPTURE_MAGICS or suffix in CAPTURE_SUFFIXES:
        return "capture"
    raise ValueError(
        f"unknown file format: {path} is neither a recording (.hlvx), a capture (.pcap) nor a configuration (.json)"
    )


def _load_config(path: str) -> halvex_api.PeltraConfig:
    try:
        return halvex_api.PeltraConfig.from_json(path)
    except Exception as e:  # the binding reports every configuration fault as one error
        raise ValueError(f"bad sensor configuration {path}: {e}") from e


def open(  # noqa: A001 - the name users expect
    source: Union[PathLike, halvex_api.PeltraConfig, None] = None,
    *,
    config: Union[PathLike, halvex_api.PeltraConfig, None] = None,
    group: Optional[str] = None,
    port: Optional[int] = None,
    interface: Optional[str] = None,
    points: bool = False,
    peaks_per_frame: Optional[int] = None,
    rate: Optional[float] = None,
    filter_points: Optional[bool] = None,
    latest_only: bool = False,
    queue_depth: Optional[int] = None,
) -> Source:
    """Open any source of frames.

    Args:
        source: a ``.hlvx`` recording, a raw capture (``.pcap``), a sensor configuration
            (``PeltraConfig`` or a ``.json`` path), or None for a live stream given by
            ``group``/``port``/``interface``.
        config: the sensor configuration for a capture (``PeltraConfig`` or ``.json`` path);
            for a live sensor, the same as ``source``.
        group, port, interface: the live stream's multicast group, UDP port and local
            interface address; a sensor's default to those of its configuration, a point
            stream's to 224.0.0.1, 5678 and 0.0.0.0 (the system's choice).
        points: a point stream (points computed by the sensor) instead of the raw stream.
        peaks_per_frame: the sensor's ramps per frame (live sensor only).
        rate: playback pace of a recording (1.0 = real time; None = as fast as possible).
        filter_points: drop invalid points (recordings and point streams; default True).
        latest_only: live sources only: hand over just the newest frame, replacing one the
            caller has not taken yet (for a live display). By default a live source queues
            every frame in order for the caller, so a loop that falls behind for a while
            loses nothing; past ``queue_depth`` frames the oldest are dropped, counted in
            ``stats.frames_overflowed``.
        queue_depth: the frames a live source queues (default ``DEFAULT_QUEUE_DEPTH``, 16:
            1.6 s of the sensor's frames).

    Returns:
        A :class:`Source`: ``with`` closes it, iterating yields :class:`Frame` objects,
        ``next(timeout)`` returns a frame or None, ``stats`` gives the counters.

    Raises:
        FileNotFoundError: the file does not exist.
        ValueError: the file is of no known format, the configuration is bad, or
            ``queue_depth`` is not a positive number or comes with ``latest_only``.
        OSError: the socket or file cannot be opened, or a recording is damaged.

    Example:
        >>> with halvex.open(group="224.0.0.0", port=5678, interface="192.168.1.10") as sensor:  # doctest: +SKIP
        ...     frame = sensor.next(timeout=2.0)
    """
    if queue_depth is not None:
        if isinstance(queue_depth, bool) or not isinstance(queue_depth, int) or queue_depth < 1:
            raise ValueError(f"queue_depth must be a positive number of frames, got {queue_depth!r}")
        if latest_only:
            raise ValueError("queue_depth and latest_only exclude each other: latest_only keeps no queue")
    depth = 0 if latest_only else (queue_depth or DEFAULT_QUEUE_DEPTH)

    if isinstance(source, halvex_api.PeltraConfig):
        if config is not None:
            raise ValueError("give the sensor configuration once: as source or as config=")
        config, source = source, None

    if source is not None:
        path = os.fspath(source)
        kind = _file_kind(path)
        if kind == "recording":
            return RecordingSource(path, rate=rate, filter_points=filter_points)
        if kind == "capture":
            if config is None:
                raise ValueError(f"opening capture {path} needs config= (a PeltraConfig or a .json path)")
            cfg = config if isinstance(config, halvex_api.PeltraConfig) else _load_config(os.fspath(config))
            return CaptureSource(path, cfg)
        config = path  # a .json sensor configuration

    if points:
        if config is not None:
            raise ValueError("a point stream takes group/port/interface, not a sensor configuration")
        bind = f"0.0.0.0:{port if port is not None else 5678}"
        return PointStreamSource(
            bind,
            group or "224.0.0.1",
            interface or "0.0.0.0",
            True if filter_points is None else filter_points,
            depth,
        )

    if config is None:
        cfg = halvex_api.PeltraConfig()
    elif isinstance(config, halvex_api.PeltraConfig):
        cfg = config
    else:
        config_path = os.fspath(config)
        if not os.path.exists(config_path):
            raise FileNotFoundError(f"no such sensor configuration: {config_path}")
        cfg = _load_config(config_path)
    if group is not None:
        cfg.set_group_addr(group)
    if port is not None:
        cfg.set_bind_addr(f"0.0.0.0:{port}")
    if interface is not None:
        cfg.set_interface_addr(interface)
    if peaks_per_frame is not None:
        cfg.set_peaks_per_frame(peaks_per_frame)
    return SensorSource(cfg, depth)
