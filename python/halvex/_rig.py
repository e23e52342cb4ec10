"""Several sensors on one vehicle as one source: merged frames in the vehicle's axes.

A rig (``halvex.Rig``, read from a rig file by the native layer) names each sensor, its
configuration and its pose: the rotation and offset that take the sensor's axes into the
vehicle's (x forward, y left, z up, metres). :class:`RigSource` reads one frame stream per
sensor (live, from a capture holding all their streams, or from the per-sensor recordings
``halvex record --rig`` writes) and groups one frame per sensor by the sensors' own clocks:
frames whose times lie within ``window`` of the earliest form one :class:`MergedFrame` (two
sensors that paired before keep pairing up to a quarter window beyond it). A
sensor that is late, stopped or not started yet does not hold the others up: live, a merged
frame waits at most ``wait`` seconds for it and then goes without it, saying so in
``missing``.
"""

from __future__ import annotations

import collections
import json
import logging
import os
import time
from collections.abc import Mapping, Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from . import _native
from ._frame import POINT_DTYPE, POINT_FIELDS, Frame
from ._native import Rig
from ._sources import PathLike, Source, Stats

log = logging.getLogger("halvex")

#: The point record of a merged frame: every field of ``POINT_DTYPE``, then ``sensor``, the
#: index in the rig of the sensor that saw the point.
MERGED_POINT_DTYPE: np.dtype[np.void] = np.dtype(
    [(n, POINT_DTYPE.fields[n][0]) for n in POINT_FIELDS] + [("sensor", "<u2")]  # type: ignore[index]
)
MERGED_POINT_FIELDS: tuple[str, ...] = tuple(MERGED_POINT_DTYPE.names or ())
if (POINT_DTYPE.itemsize + 2 != MERGED_POINT_DTYPE.itemsize or POINT_FIELDS[:3] != ("x", "y", "z")
        or [POINT_DTYPE.fields[n][1] for n in "xyz"] != [0, 4, 8]):  # type: ignore[index]
    raise AssertionError("a merged point must be the sensor's packed record, x, y, z first, then its sensor index")

#: The rig file a folder of per-sensor recordings carries (``halvex record --rig``).
RIG_FILE = "rig.json"
#: The sensor sends one ramp every 16,384 ns; without a stated ramp count its 10 frames a second.
_RAMP_NS = 16_384
_DEFAULT_FRAME_NS = 100_000_000
#: The longest grouping window: a merged frame's ``t`` (int32 ns) must hold its members' offsets.
MAX_WINDOW_S = 1.0
#: Seconds a live merged frame waits for a sensor that has not delivered (stopped, late, not started).
DEFAULT_WAIT_S = 0.3
#: Frames read ahead per sensor: files need one to decide a group; live streams a few.
_LOOKAHEAD_FILE = 1
_LOOKAHEAD_LIVE = 4
_POLL_S = 0.005


def load_rig(rig: Union[PathLike, Rig]) -> Rig:
    """The rig: read from a rig file, or the one given."""
    if isinstance(rig, (str, os.PathLike)):
        path = os.fspath(rig)
        if not os.path.exists(path):
            raise FileNotFoundError(f"no such rig file: {path}")
        return Rig(path)
    if not isinstance(rig, Rig):
        raise TypeError(f"rig= takes a rig file's path or a halvex.Rig, not {type(rig).__name__}")
    return rig


def pose_of(sensor: _native.RigSensor) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The sensor's rotation (3x3) and translation (3,) into the vehicle's axes."""
    rotation = np.asarray(sensor.rotation, dtype=np.float64).reshape(3, 3)
    translation = np.asarray(sensor.translation, dtype=np.float64).reshape(3)
    return rotation, translation


def frame_period_ns(config: Any) -> int:
    """A sensor's frame period from its configuration's ramps per frame (10 Hz when unstated)."""
    settings = json.loads(_native.config_json(config))
    ramps = settings["dsp"]["peaks_per_frame"] or settings["receiver"]["peaks_per_frame"]
    return int(ramps) * _RAMP_NS if ramps else _DEFAULT_FRAME_NS


class MergedFrame(Frame):
    """One frame per sensor of a rig, taken within one window of the sensors' clocks, as one
    frame in the vehicle's axes.

    Points (``to_numpy()``, ``xyz``, ``field()``): each sensor's points, x, y and z turned and
    offset by the sensor's pose into the vehicle's axes (x forward, y left, z up, metres), in the
    order of the sensors' indices; ``sensor`` is the index in the rig of the sensor that saw the
    point. ``range``, ``azimuth``, ``elevation`` and ``velocity`` stay what the sensor measured
    along its own line of sight (range and radial velocity from the sensor, angles in its axes).
    ``t`` is ns since the merged frame's ``time_ns``, the earliest member frame's time; a member's
    own ``t`` is shifted by how much later its frame time is.

    ``frames`` holds each present sensor's own frame (sensor axes, untouched) by index;
    ``sensors`` the indices present, ``missing`` those absent; ``names`` every sensor's name by
    index; ``index`` counts the merged frames of a source from 0.
    """

    __slots__ = ("_frames", "_index", "_missing", "_names", "_poses", "_rig", "_time_ns")

    def __init__(self, index: int, frames: Mapping[int, Frame], rig: Rig) -> None:
        if not frames:
            raise ValueError("a merged frame needs at least one sensor's frame")
        self._motion = None
        self._index = index
        self._rig = rig
        self._frames = dict(sorted(frames.items()))
        self._names = tuple(s.name for s in rig.sensors)
        self._missing = tuple(i for i in range(len(self._names)) if i not in self._frames)
        self._time_ns = min(f.time_ns for f in self._frames.values())
        self._poses = {i: pose_of(rig.sensors[i]) for i in self._frames}

    # -- what a merged frame adds --------------------------------------------------------------
    @property
    def frames(self) -> dict[int, Frame]:
        """Each present sensor's own frame (its axes), by index in the rig."""
        return dict(self._frames)

    @property
    def sensors(self) -> tuple[int, ...]:
        """The indices of the sensors present."""
        return tuple(self._frames)

    @property
    def missing(self) -> tuple[int, ...]:
        """The indices of the rig's sensors without a frame in this one."""
        return self._missing

    @property
    def names(self) -> tuple[str, ...]:
        """Every sensor's name, by index in the rig."""
        return self._names

    @property
    def rig(self) -> Rig:
        """The rig the frame was merged with (poses, names, configurations)."""
        return self._rig

    # -- the Frame API ---------------------------------------------------------------------------
    @property
    def raw(self) -> Any:
        raise TypeError(
            "a merged frame holds several sensors' frames, not one halvex_api.HalvexFrame: "
            "take a sensor's own from merged.frames[index]"
        )

    @property
    def point_dtype(self) -> np.dtype[np.void]:
        return MERGED_POINT_DTYPE

    @property
    def index(self) -> int:
        """The merged frame's position among its source's merged frames, from 0."""
        return self._index

    @property
    def time_ns(self) -> int:
        """The earliest member frame's time, ns since the Unix epoch (that sensor's clock)."""
        return self._time_ns

    @property
    def timestamp(self) -> float:
        return self._time_ns / 1e9

    @property
    def device_id(self) -> str:
        """The members' device identifiers, in the order of the sensors' indices."""
        return ",".join(f.device_id for f in self._frames.values())

    @property
    def versions(self) -> dict[str, str]:
        return next(iter(self._frames.values())).versions

    @property
    def n_points(self) -> int:
        return sum(f.n_points for f in self._frames.values())

    @property
    def n_valid(self) -> int:
        return sum(f.n_valid for f in self._frames.values())

    def __len__(self) -> int:
        return self.n_points

    @property
    def valid_mask(self) -> npt.NDArray[np.bool_]:
        return np.concatenate([f.valid_mask for f in self._frames.values()])

    def _merged(self) -> npt.NDArray[np.void]:
        """The points in the vehicle's axes, made afresh on each call (the caller owns them):
        a merged frame keeps no copy of its members' points."""
        parts = [(i, f, f.to_numpy()) for i, f in self._frames.items()]
        out = np.empty(sum(len(p) for _, _, p in parts), MERGED_POINT_DTYPE)
        # A merged record is the sensor's record with `sensor` behind it: the sensor's bytes
        # go over whole, one strided copy instead of one per field.
        record = POINT_DTYPE.itemsize
        out_bytes = out.view(np.uint8).reshape(len(out), MERGED_POINT_DTYPE.itemsize)
        at = 0
        for i, frame, points in parts:
            rows = slice(at, at + len(points))
            at += len(points)
            out_bytes[rows, :record] = points.view(np.uint8).reshape(len(points), record)
            block = out[rows]
            rotation, translation = self._poses[i]
            # x, y, z lead the record: three floats side by side in both layouts.
            xyz = points.view(np.uint8).reshape(len(points), record)[:, :12].view(np.float32)
            moved = xyz @ rotation.T.astype(np.float32)
            moved += translation.astype(np.float32)
            out_bytes[rows, :12].view(np.float32)[:] = moved
            if frame.time_ns != self._time_ns:
                # Within the window (at most 1 s) of a frame's own times: int32 holds the sum.
                block["t"] += np.int32(frame.time_ns - self._time_ns)
            block["sensor"] = i
        return out

    def to_numpy(self, fields: Optional[Sequence[str]] = None, *, valid_only: bool = False) -> npt.NDArray[np.void]:
        """The points in the vehicle's axes as a structured array of ``MERGED_POINT_DTYPE``
        (``POINT_DTYPE``'s fields and ``sensor``), made for the caller on each call."""
        names = check_merged_fields(fields)
        points = self._merged()
        if valid_only:
            points = points[points["drop_reason"] == 1]
        return points if fields is None else points[names]

    def field(self, name: str, *, valid_only: bool = False) -> npt.NDArray[np.generic]:
        check_merged_fields([name])
        points = self._merged()
        values = points[name][points["drop_reason"] == 1] if valid_only else points[name]
        return np.ascontiguousarray(values)

    @property
    def xyz(self) -> npt.NDArray[np.float32]:
        points = self._merged()
        return np.stack([points["x"], points["y"], points["z"]], axis=1).astype(np.float32)

    def range_image(self, name: str = "range", *, valid_only: bool = True) -> npt.NDArray[np.float32]:
        raise ValueError(
            "a merged frame has no single range image (its sensors' rows and columns overlap): "
            "take one sensor's, merged.frames[index].range_image()"
        )

    def __repr__(self) -> str:
        present = ", ".join(self._names[i] for i in self._frames)
        missing = ", ".join(self._names[i] for i in self._missing)
        return (
            f"halvex.MergedFrame(index={self.index}, time_ns={self.time_ns}, n_points={self.n_points}, "
            f"n_valid={self.n_valid}, sensors=[{present}], missing=[{missing}])"
        )


def check_merged_fields(fields: Optional[Sequence[str]]) -> list[str]:
    if fields is None:
        return list(MERGED_POINT_FIELDS)
    names = [fields] if isinstance(fields, str) else list(fields)
    for name in names:
        if name not in MERGED_POINT_FIELDS:
            raise KeyError(f"no point field {name!r}; the fields are: {', '.join(MERGED_POINT_FIELDS)}")
    return names


class RigSource(Source):
    """Merged frames of a rig's sensors (see the module's description): iterate it, or call
    ``next(timeout)``, as any source.

    ``sensor_sources`` are the per-sensor sources (by index); ``sensor_counts`` says per sensor
    name how many merged frames it was in, missed, and how many of its frames came too late for
    their merged frame (older than one already handed out; counted, not merged)."""

    kind = "rig"

    def __init__(self, rig: Rig, sources: Mapping[int, Source], *, live: bool, window: Optional[float] = None,
                 wait: Optional[float] = None, description: str = "") -> None:
        names = [s.name for s in rig.sensors]
        super().__init__(description or f"rig of {len(names)} sensors ({', '.join(names)})")
        self.rig = rig
        self.sensor_sources: dict[int, Source] = dict(sources)
        self._live = self.live = live
        periods = [frame_period_ns(s.config) for s in rig.sensors]
        if window is None:
            self.window_ns = min(periods) // 2
        else:
            if isinstance(window, bool) or not isinstance(window, (int, float)) or not 0 < window <= MAX_WINDOW_S:
                raise ValueError(f"window must be more than 0 and at most {MAX_WINDOW_S:g} s, got {window!r}")
            self.window_ns = int(window * 1e9)
        if wait is None:
            wait = DEFAULT_WAIT_S
        elif isinstance(wait, bool) or not isinstance(wait, (int, float)) or not 0 <= wait <= 60:
            raise ValueError(f"wait must be from 0 to 60 s, got {wait!r}")
        self.wait_s = float(wait)
        self._pending: dict[int, collections.deque[tuple[Frame, float]]] = {
            i: collections.deque() for i in self.sensor_sources}
        self._ended: set[int] = set()
        self._last_time_ns: Optional[int] = None
        self._merged = 0
        self._counts = {i: {"frames": 0, "missing": 0, "late": 0} for i in range(len(names))}
        self._absent: set[int] = set()
        #: (a, b): in the last merged frame holding both, b's frame came at or after a's.
        self._follows: dict[tuple[int, int], bool] = {}
        self.endpoint = None

    # -- reading the sensors -------------------------------------------------------------------
    def _take(self, index: int, frame: Frame) -> None:
        if self._last_time_ns is not None and frame.time_ns < self._last_time_ns:
            counts = self._counts[index]
            counts["late"] += 1
            if counts["late"] == 1:
                log.warning(
                    "rig sensor %s: frame %d (time %d ns) came after the merged frame of its time had gone "
                    "without it; late frames are counted, not merged", self.rig.sensors[index].name, frame.index,
                    frame.time_ns)
            return
        self._pending[index].append((frame, time.monotonic()))

    def _fill(self) -> None:
        lookahead = _LOOKAHEAD_LIVE if self._live else _LOOKAHEAD_FILE
        for index, source in self.sensor_sources.items():
            if index in self._ended:
                continue
            pending = self._pending[index]
            while len(pending) < lookahead:
                frame = source.next(timeout=0)
                if frame is None:
                    if source.finished:
                        self._ended.add(index)
                    break
                self._take(index, frame)

    def _group(self) -> Optional[dict[int, Frame]]:
        """The members of the next merged frame once it is decided, else None."""
        heads = {i: p[0] for i, p in self._pending.items() if p}
        if not heads:
            return None
        first = min(heads, key=lambda i: (heads[i][0].time_ns, i))
        anchor = heads[first][0].time_ns
        members = {i: head for i, head in heads.items() if self._joins(first, i, head[0].time_ns - anchor)}
        undecided = [i for i in self.sensor_sources if i not in heads and i not in self._ended]
        if undecided:
            if not self._live:
                return None
            first_arrival = min(arrived for _, arrived in members.values())
            if time.monotonic() < first_arrival + self.wait_s:
                return None
        for i in members:
            self._pending[i].popleft()
        return {i: frame for i, (frame, _) in members.items()}

    def _joins(self, first: int, index: int, offset_ns: int) -> bool:
        """Whether a sensor's frame `offset_ns` after the earliest (sensor `first`'s) belongs to
        its merged frame: within the window; or, when the two came in this order together last
        time, within the window and a quarter more. Without that margin two sensors whose scans
        run about a window apart would pair now one way, now the other, at every jitter of
        their clocks, leaving frames alone in between."""
        if offset_ns <= self.window_ns:
            return True
        return offset_ns <= self.window_ns + self.window_ns // 4 and self._follows.get((first, index), False)

    def _next_frame(self, timeout: Optional[float]) -> Optional[Frame]:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._fill()
            members = self._group()
            if members is not None:
                return self._merge(members)
            if self.finished_reading:
                return None
            if deadline is not None and time.monotonic() >= deadline:
                return None
            if self._live:
                pause = _POLL_S if deadline is None else max(0.0, min(_POLL_S, deadline - time.monotonic()))
                time.sleep(pause)

    def _merge(self, members: dict[int, Frame]) -> MergedFrame:
        merged = MergedFrame(self._merged, members, self.rig)
        self._merged += 1
        self._last_time_ns = merged.time_ns
        for a, frame_a in members.items():
            for b, frame_b in members.items():
                if a != b:
                    self._follows[(a, b)] = frame_b.time_ns >= frame_a.time_ns
        # Live, a sensor going silent or coming back is news; in a file, merged.missing and
        # sensor_counts say it (halvex info lists it).
        gone, back = (logging.WARNING, logging.INFO) if self._live else (logging.DEBUG, logging.DEBUG)
        for i, counts in self._counts.items():
            name = self.rig.sensors[i].name
            if i in members:
                counts["frames"] += 1
                if i in self._absent:
                    self._absent.discard(i)
                    log.log(back, "rig sensor %s is back from merged frame %d on", name, merged.index)
            else:
                counts["missing"] += 1
                if i not in self._absent:
                    self._absent.add(i)
                    log.log(gone, "rig sensor %s: no frame from merged frame %d on; merged frames go on without it",
                            name, merged.index)
        return merged

    @property
    def finished_reading(self) -> bool:
        return len(self._ended) == len(self.sensor_sources) and not any(self._pending.values())

    # -- the Source API --------------------------------------------------------------------------
    @property
    def finished(self) -> bool:
        return self._closed or self.finished_reading

    def _counters(self) -> dict[str, int]:
        total: dict[str, int] = {}
        for source in self.sensor_sources.values():
            for key, value in source.stats.__dict__.items():
                if key not in ("frames_read",):
                    total[key] = total.get(key, 0) + int(value)
        return total

    @property
    def sensor_stats(self) -> dict[str, Stats]:
        """Each sensor source's own counters, by sensor name."""
        return {self.rig.sensors[i].name: s.stats for i, s in self.sensor_sources.items()}

    @property
    def sensor_counts(self) -> dict[str, dict[str, int]]:
        """Per sensor name: ``frames`` (merged frames it was in), ``missing`` (merged frames
        without it), ``late`` (its frames that came after their merged frame had gone)."""
        return {self.rig.sensors[i].name: dict(c) for i, c in self._counts.items()}

    def stop(self) -> None:
        for source in self.sensor_sources.values():
            source.stop()

    def _close(self) -> None:
        for source in self.sensor_sources.values():
            source.close()


def open_rig(
    source: Optional[str],
    rig: Union[PathLike, Rig, None],
    *,
    window: Optional[float],
    wait: Optional[float],
    rate: Optional[float],
    filter_points: Optional[bool],
    depth: int,
) -> RigSource:
    """A rig's merged frames: live (``source`` None), from a capture holding every sensor's
    stream, or from a folder of per-sensor recordings (``halvex record --rig``), whose own rig
    file is used when ``rig`` is None."""
    from ._sources import CaptureSource, RecordingSource, SensorSource, file_kind

    if source is not None and os.path.isdir(source) and rig is None:
        rig = os.path.join(source, RIG_FILE)
        if not os.path.isfile(rig):
            raise FileNotFoundError(f"{source} is a folder without a rig file ({RIG_FILE}): give rig=")
    if rig is None:
        raise ValueError("opening a rig needs rig= (a rig file's path or a halvex.Rig)")
    loaded = load_rig(rig)
    sensors = loaded.sensors
    folder = source is not None and os.path.isdir(source)
    sources: dict[int, Source] = {}
    try:
        for sensor in sensors:
            if source is None:
                sources[sensor.index] = SensorSource(sensor.config, depth)
            elif folder:
                path = recording_path(source, sensor.name)
                if not os.path.isfile(path):
                    raise FileNotFoundError(f"rig recording {source} has no recording of sensor {sensor.name!r}: "
                                            f"{path} is missing")
                sources[sensor.index] = RecordingSource(path, rate=rate, filter_points=filter_points)
            elif file_kind(source) == "capture":
                sources[sensor.index] = CaptureSource(source, sensor.config)
            else:
                raise ValueError(
                    f"a rig is read live, from a capture of all its sensors' streams, or from a folder of "
                    f"per-sensor recordings (halvex record --rig), not from {source}")
    except BaseException:
        for opened in sources.values():
            opened.close()
        raise
    where = "live" if source is None else source
    names = ", ".join(s.name for s in sensors)
    return RigSource(loaded, sources, live=source is None, window=window, wait=wait,
                     description=f"rig of {len(sensors)} sensors ({names}) from {where}")


def is_rig_folder(path: str) -> bool:
    """Whether `path` is a folder of per-sensor recordings with its rig file."""
    return os.path.isfile(os.path.join(path, RIG_FILE))


def recording_path(folder: str, name: str) -> str:
    """Where a folder of per-sensor recordings keeps a sensor's frames."""
    return os.path.join(folder, f"{name}.hlvx")


def rig_json(rig: Rig) -> str:
    """The rig as a rig file, each sensor's configuration written out in full (so that the file
    stands alone beside the recordings it describes)."""
    sensors = []
    for sensor in rig.sensors:
        sensors.append({
            "name": sensor.name,
            "config": json.loads(_native.config_json(sensor.config)),
            "pose": {"translation": [float(c) for c in sensor.translation],
                     "quaternion": [float(c) for c in sensor.quaternion]},
        })
    return json.dumps({"sensors": sensors}, indent=2) + "\n"
