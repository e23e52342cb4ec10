"""halvex.open and the sources it returns: one API for a live sensor, a live
point stream, a recording and a raw capture."""

from __future__ import annotations

import builtins
import itertools
import json
import logging
import math
import os
import threading
import time
import warnings
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, Any, Optional, Union, overload

import halvex_api

from . import _native
from ._endpoint import POINT_STREAM, Endpoint, bind_addr
from ._frame import Frame

if TYPE_CHECKING:
    from ._native import Rig

log = logging.getLogger("halvex")

PathLike = Union[str, "os.PathLike[str]"]

#: Seconds without a single datagram after which a live source says once what
#: it listens on.
SILENCE_WARNING_S = 3.0

RECORDING_MAGIC = b"HLVX"
# pcap (microsecond and nanosecond, either byte order) and pcapng.
CAPTURE_MAGICS = (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d",
                  b"\x0a\x0d\x0d\x0a")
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
    def from_counters(cls, counters: dict[str, int]) -> Stats:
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
    #: Where a live source receives (group, port, interface); None for files.
    endpoint: Optional[Endpoint] = None
    #: Frames as they come from the network (paced by the sensor), not from a file.
    live: bool = False

    def __init__(self, description: str) -> None:
        self.description = description
        self._closed = False
        self._frames_read = 0
        # One thread at a time reads a source: the others wait for their turn.
        self._turn = threading.Lock()
        self._motion_options: Optional[dict[str, Any]] = None

    # -- what each source provides --------------------------------------------------------------
    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        raise NotImplementedError

    def _next_frame(self, timeout: Optional[float]) -> Optional[Frame]:
        raw = self._next_raw(timeout)
        return None if raw is None else Frame(raw)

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
        holding the interpreter lock; None on timeout or when the source is finished.

        Several threads may call it: they take turns. ``close()`` from another thread ends
        a wait with None.

        Raises:
            ValueError: a timeout that is negative or not a number."""
        timeout = checked_timeout(timeout)
        if self._closed:
            return None
        with self._turn:
            if self._closed:
                return None
            frame = self._next_frame(timeout)
            if frame is None:
                return None
            self._frames_read += 1
        if self._motion_options is not None:
            from ._motion import attach_motion

            attach_motion(frame, self._motion_options)
        return frame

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
        """Stop receiving or close the file, releasing its descriptors now (not when the
        object is collected); safe to call again, and from another thread than the one
        reading."""
        if not self._closed:
            self._closed = True
            self._close()

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<halvex source: {self.kind} {self.description} ({state})>"


def checked_timeout(timeout: Optional[float]) -> Optional[float]:
    """A wait in seconds as ``next()`` takes it: None (and infinity) waits as long as it takes.

    Raises:
        ValueError: a timeout that is negative or not a number."""
    if timeout is None:
        return None
    seconds = float(timeout) if isinstance(timeout, (int, float)) else math.nan
    if not seconds >= 0:
        raise ValueError(f"timeout must be a number of seconds, 0 or more, or None; got {timeout!r}")
    return None if math.isinf(seconds) else seconds


class _FileSource(Source):
    """A source over a file: besides iterating, ``len(source)``, ``source[i]`` and
    ``source[a:b]`` give its frames by position (0 = the first frame, as ``--frames``
    counts), read by a reader of their own, so the iteration in progress is not disturbed.
    Each call reads the file from its start up to the frames asked for."""

    _length: Optional[int] = None

    def _fresh(self) -> Iterator[halvex_api.HalvexFrame]:
        """The file's frames from the start, independent of the iteration in progress."""
        raise NotImplementedError

    def _count(self) -> int:
        return sum(1 for _ in self._fresh())

    def __len__(self) -> int:
        # Counted once. list(source) asks for it too: cheap for a recording (record headers
        # only), a second pass over a capture.
        if self._length is None:
            self._length = self._count()
        return self._length

    @overload
    def __getitem__(self, key: int) -> Frame: ...

    @overload
    def __getitem__(self, key: slice) -> list[Frame]: ...

    def __getitem__(self, key: Union[int, slice]) -> Union[Frame, list[Frame]]:
        if isinstance(key, slice):
            if key.step is not None and key.step < 0:
                return [Frame(raw) for raw in self._fresh()][key]
            start, stop, step = (
                key.indices(len(self)) if _needs_length(key) else (key.start or 0, key.stop, key.step or 1)
            )
            return [Frame(raw) for raw in itertools.islice(self._fresh(), start, stop, step)]
        if not isinstance(key, int):
            raise TypeError(f"frames are picked by position (int) or slice, not {type(key).__name__}")
        position = key + len(self) if key < 0 else key
        raw = next(itertools.islice(self._fresh(), position, None), None) if position >= 0 else None
        if raw is None:
            raise IndexError(f"frame position {key} is outside {self.description}")
        return Frame(raw)


def _needs_length(key: slice) -> bool:
    """Whether a slice can only be resolved knowing how many frames there are."""
    return any(v is not None and v < 0 for v in (key.start, key.stop))


class RecordingSource(_FileSource):
    """Frames of a ``.hlvx`` recording, as fast as they can be read or paced at ``rate``."""

    kind = "recording"

    def __init__(self, path: str, rate: Optional[float] = None, filter_points: Optional[bool] = None) -> None:
        super().__init__(path)
        self._filter_points = filter_points
        self._playback: Optional[halvex_api.HalvexPlayback] = self._open_playback(rate)
        self._ended = False

    def _open_playback(self, rate: Optional[float]) -> halvex_api.HalvexPlayback:
        playback = halvex_api.HalvexPlayback(rate=rate, filter_points=self._filter_points)
        try:
            playback.open(self.description)
        except OSError as e:
            raise OSError(f"cannot read recording {self.description}: {e}") from e
        return playback

    def _count(self) -> int:
        return _native.recording_frame_count(self.description)

    def _fresh(self) -> Iterator[halvex_api.HalvexFrame]:
        playback = self._open_playback(None)
        try:
            yield from playback
        except OSError as e:
            raise OSError(f"damaged recording {self.description}: {e}") from e

    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        if self._ended or self._playback is None:
            return None
        try:
            return next(self._playback)
        except StopIteration:
            self._ended = True
            return None
        except OSError as e:
            raise OSError(f"damaged recording {self.description}: {e}") from e

    def _close(self) -> None:
        # The playback closes its file when it goes; a reader's turn ends first.
        with self._turn:
            self._playback = None

    @property
    def finished(self) -> bool:
        return self._closed or self._ended


class _LiveSource(Source):
    """A source over one of the native live streams; warns once about silence."""

    live = True

    def __init__(self, stream: Any) -> None:
        super().__init__(stream.where)
        self._stream = stream
        self.endpoint = Endpoint(*stream.endpoint)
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
            if self._closed or not self._stream.running or (deadline is not None and time.monotonic() >= deadline):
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
        super().__init__(_native.SensorStream(config, queue_depth))
        #: The configuration the stream is processed with (group, port, ramps per frame ...).
        self.config = config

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
        super().__init__(_native.PointStream(bind_addr, group, interface, filter_points, False, queue_depth))


class CaptureSource(_FileSource):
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
        self._config = config
        self._ended = False

    def _fresh(self) -> Iterator[halvex_api.HalvexFrame]:
        try:
            yield from _native.OfflineProcessor(self.description, self._config)
        except OSError as e:
            raise OSError(f"damaged capture {self.description}: {e}") from e

    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        if self._ended:
            return None
        try:
            return next(self._processor)
        except StopIteration:
            self._ended = True
            self._check_destination()
            return None
        except OSError as e:
            raise OSError(f"damaged capture {self.description}: {e}") from e

    def _check_destination(self) -> None:
        """A capture of other streams than the configured one would give no frame without a word."""
        counts = self._processor.counts()
        if counts["datagrams"] or not counts["not_matching"]:
            return
        multicast = json.loads(_native.config_json(self._config))["receiver"]["multicast"]
        wanted = f"{multicast['group_addr']}:{multicast['bind_addr'].rsplit(':', 1)[-1]}"
        held = sorted(_native.capture_destinations(self.description).items(), key=lambda item: -item[1])
        listed = ", ".join(f"{ip}:{port} ({count} datagrams)" for (ip, port), count in held[:8])
        more = f" and {len(held) - 8} more" if len(held) > 8 else ""
        raise ValueError(
            f"capture {self.description} holds no datagram for {wanted} (the configuration's group and port); "
            f"it holds {listed}{more}"
        )

    def _close(self) -> None:
        self._processor.close()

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


def file_kind(path: str) -> str:
    """"recording", "capture" or "config", from the file's first bytes or its suffix."""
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
        return _native.load_config(path)
    except ValueError as e:  # the whole cause: file, key, line and column
        if _is_rig_file(path):
            raise ValueError(
                f"{path} is a rig file, not a sensor configuration: give it as the rig "
                f"(rig={path!r} in Python, --rig {path} on the command line)"
            ) from None
        raise ValueError(f"bad sensor configuration {path}: {e}") from None


def _is_rig_file(path: str) -> bool:
    """Whether a configuration that failed to load is a rig file given in its place,
    the one mistake whose parse error ("unknown field `sensors`") does not say it."""
    try:
        with builtins.open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return False
    return isinstance(document, dict) and "sensors" in document


def open(
    source: Union[PathLike, halvex_api.PeltraConfig, None] = None,
    *,
    config: Union[PathLike, halvex_api.PeltraConfig, None] = None,
    group: Optional[str] = None,
    port: Optional[int] = None,
    interface: Optional[str] = None,
    points: bool = False,
    ramps_per_frame: Optional[int] = None,
    rate: Optional[float] = None,
    filter_points: Optional[bool] = None,
    peaks_per_frame: Optional[int] = None,
    motion: Union[bool, Mapping[str, Any]] = False,
    latest_only: bool = False,
    queue_depth: Optional[int] = None,
    rig: Union[PathLike, Rig, None] = None,
    window: Optional[float] = None,
    wait: Optional[float] = None,
) -> Source:
    """Open any source of frames.

    Args:
        source: a ``.hlvx`` recording, a raw capture (``.pcap``), a sensor configuration
            (``PeltraConfig`` or a ``.json`` path), or None for a live stream given by
            ``group``/``port``/``interface``.
        config: the sensor configuration for a capture (``PeltraConfig`` or ``.json`` path);
            for a live sensor, the same as ``source``.
        group, port, interface: the live stream's multicast group, UDP port and local
            interface address (for a capture: which of its datagrams are processed); a
            sensor's default to those of its configuration, a point stream's to 224.0.0.1,
            5678 and 0.0.0.0 (the system's choice).
        points: a point stream (points computed by the sensor) instead of the raw stream.
        ramps_per_frame: the sensor's ramps per frame (live sensor and capture), for both
            the receiver, which hands a batch on at a frame's last ramp, and the frame cut.
        rate: playback pace of a recording (1.0 = real time; None = as fast as possible).
        filter_points: drop invalid points (recordings and point streams; default True).
        peaks_per_frame: the former name of ``ramps_per_frame`` (deprecated).
        motion: estimate the sensor's motion from every frame (``frame.motion``, see
            :func:`halvex.estimate_motion`); a dict gives the estimate's options.
        latest_only: live sources only: hand over just the newest frame, replacing one the
            caller has not taken yet (for a live display). By default a live source queues
            every frame in order for the caller, so a loop that falls behind for a while
            loses nothing; past ``queue_depth`` frames the oldest are dropped, counted in
            ``stats.frames_overflowed``.
        queue_depth: the frames a live source queues (default ``DEFAULT_QUEUE_DEPTH``, 16:
            1.6 s of the sensor's frames).
        rig: several sensors as one source (a rig file's path or a ``halvex.Rig``): merged
            frames (:class:`halvex.MergedFrame`) in the vehicle's axes, live (``source`` None:
            each sensor's stream from its configuration's group and port), from a capture
            holding every sensor's stream, or from a folder of per-sensor recordings
            (``halvex record --rig``; its own rig file when ``rig`` is not given).
        window: seconds within which the sensors' frame times (each sensor's own clock) make
            one merged frame (default half the shortest frame period, 50 ms at 10 Hz; at most 1);
            sensors that paired before keep pairing up to a quarter window beyond it.
        wait: live rigs: seconds a merged frame waits for a sensor without a frame (stopped,
            late, not started) before it goes without it (default 0.3).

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
    if peaks_per_frame is not None:
        warnings.warn("halvex.open: peaks_per_frame is now ramps_per_frame", DeprecationWarning, stacklevel=2)
        if ramps_per_frame is None:
            ramps_per_frame = peaks_per_frame
    options = _motion_options(motion)
    if queue_depth is not None:
        if isinstance(queue_depth, bool) or not isinstance(queue_depth, int) or queue_depth < 1:
            raise ValueError(f"queue_depth must be a positive number of frames, got {queue_depth!r}")
        if latest_only:
            raise ValueError("queue_depth and latest_only exclude each other: latest_only keeps no queue")
    depth = 0 if latest_only else (queue_depth or DEFAULT_QUEUE_DEPTH)
    path = None if source is None or isinstance(source, halvex_api.PeltraConfig) else os.fspath(source)
    from ._rig import is_rig_folder

    if rig is not None or (path is not None and is_rig_folder(path)):
        given = [name for name, value in (("config", config), ("group", group), ("port", port),
                                          ("interface", interface), ("ramps_per_frame", ramps_per_frame))
                 if value is not None] + (["points"] if points else [])
        if given or isinstance(source, halvex_api.PeltraConfig):
            raise ValueError(f"a rig takes each sensor's stream from its configuration in the rig file, "
                             f"not from {', '.join(given) or 'a sensor configuration'}")
        from ._rig import open_rig

        merged = open_rig(path, rig, window=window, wait=wait, rate=rate, filter_points=filter_points, depth=depth)
        merged._motion_options = options
        return merged
    if window is not None or wait is not None:
        raise ValueError("window and wait group the frames of a rig: give rig= too")
    opened = _open(source, config, group, port, interface, points, ramps_per_frame, rate, filter_points, depth)
    opened._motion_options = options
    return opened


def _motion_options(motion: Union[bool, Mapping[str, Any]]) -> Optional[dict[str, Any]]:
    if motion is False or motion is None:
        return None
    if motion is True:
        return {}
    if not isinstance(motion, Mapping):
        raise TypeError(f"motion= takes True, False or a dict of estimate options, not {type(motion).__name__}")
    from ._motion import check_options

    return check_options(dict(motion))


def _open(
    source: Union[PathLike, halvex_api.PeltraConfig, None],
    config: Union[PathLike, halvex_api.PeltraConfig, None],
    group: Optional[str],
    port: Optional[int],
    interface: Optional[str],
    points: bool,
    ramps_per_frame: Optional[int],
    rate: Optional[float],
    filter_points: Optional[bool],
    depth: int,
) -> Source:
    if isinstance(source, halvex_api.PeltraConfig):
        if config is not None:
            raise ValueError("give the sensor configuration once: as source or as config=")
        config, source = source, None

    if source is not None:
        path = os.fspath(source)
        kind = file_kind(path)
        if kind == "recording":
            if ramps_per_frame is not None:  # a recording's frames were assembled when it was made
                raise ValueError(f"ramps_per_frame is for captures and live sensors, not for recording {path}")
            return RecordingSource(path, rate=rate, filter_points=filter_points)
        if kind == "capture":
            if config is None:
                raise ValueError(f"opening capture {path} needs config= (a PeltraConfig or a .json path)")
            return CaptureSource(path, sensor_config(config, group, port, interface, ramps_per_frame))
        config = path  # a .json sensor configuration

    if points:
        if config is not None:
            raise ValueError("a point stream takes group/port/interface, not a sensor configuration")
        where = POINT_STREAM.with_overrides(group, port, interface)
        return PointStreamSource(
            where.bind_addr,
            where.group,
            where.interface,
            True if filter_points is None else filter_points,
            depth,
        )

    return SensorSource(sensor_config(config, group, port, interface, ramps_per_frame), depth)


def sensor_config(
    config: Union[PathLike, halvex_api.PeltraConfig, None] = None,
    group: Optional[str] = None,
    port: Optional[int] = None,
    interface: Optional[str] = None,
    ramps_per_frame: Optional[int] = None,
) -> halvex_api.PeltraConfig:
    """A sensor configuration (the given one, one read from a .json path, or the defaults) with
    whichever of the live stream's settings are given applied to it."""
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
        cfg.set_bind_addr(bind_addr(port))
    if interface is not None:
        cfg.set_interface_addr(interface)
    if ramps_per_frame is not None:
        _native.set_ramps_per_frame(cfg, ramps_per_frame)
    return cfg
