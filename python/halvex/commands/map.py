"""halvex map: the sensor's trajectory and a map of the static world from any source.

Each frame is registered by halvex.odometry; its deskewed static points go into a voxel map
(halvex.Map) by its pose, and the pose into a trajectory file (TUM, or KITTI poses). The odometry
hands static points over only with a pose it registered (a frame whose geometry is degenerate
along an axis still has the Doppler velocity to carry it); frames without them add nothing to
the map. Degenerate frames, frames left out and gaps in the frame indices are counted in the
summary. Both files appear under their names only when complete."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any, Optional

import numpy as np

from .._files import writable_target, written_atomically
from .._frame import Frame
from .._map import DEFAULT_VOXEL_SIZE, Map, map_format
from .._rig import is_rig_folder
from .._sources import Source
from .._sources import open as open_source
from .._trajectory import TRAJECTORY_FORMATS, pose_line
from ._common import (
    PORT,
    SECONDS,
    CommandError,
    Progress,
    capture_config,
    even_integer,
    frame_range,
    number,
    output_directory,
    selected,
)

#: The status of a pose the odometry registered soundly; any other is counted as degenerate.
SOUND = "ok"


def _check_outputs(args: argparse.Namespace) -> str:
    """Everything about the outputs that can fail, before any frame is read."""
    try:
        fmt = map_format(args.output)
    except ValueError as e:
        raise CommandError(str(e)) from None
    if args.trajectory_format is not None and not args.trajectory:
        raise CommandError(f"--trajectory-format {args.trajectory_format} needs --trajectory FILE to write to")
    args.trajectory_format = args.trajectory_format or "tum"
    outputs = [args.output] + ([args.trajectory] if args.trajectory else [])
    if args.trajectory and os.path.abspath(args.trajectory) == os.path.abspath(args.output):
        raise CommandError(f"the map and the trajectory would both be {args.output}: give two names")
    for path in outputs:
        output_directory(path)
        writable_target(path)  # a FIFO, a device or a directory there: said now
    from .._extras import need

    need("kiss_icp", "map", "halvex map")
    if args.trajectory and args.trajectory_format == "tum":
        need("pyquaternion", "map", "halvex map's TUM trajectory")
    if fmt == "las":
        try:
            import laspy  # type: ignore[import-untyped]  # noqa: F401
        except ImportError as e:
            raise ImportError(f"writing {args.output} needs laspy: pip install 'halvex_api[las]'") from e
    return fmt


def _open(args: argparse.Namespace) -> Source:
    live_options = (args.group, args.port, args.interface)
    is_file = args.source is not None and not args.source.endswith(".json")
    if is_file and (any(v is not None for v in live_options) or args.points):
        raise CommandError(f"--group/--port/--interface/--points are for live streams, not for {args.source}")
    if is_file:
        if not os.path.exists(args.source):
            raise CommandError(f"no such source: {args.source}")
        if is_rig_folder(args.source):
            raise CommandError(f"{args.source} is a rig recording: halvex map follows one sensor, "
                               f"give one of its recordings (e.g. {os.path.join(args.source, '<sensor>.hlvx')})")
        if args.duration is not None:
            raise CommandError("--duration is for live streams; a file's frames are chosen with --frames A:B")
        config = capture_config(args.source, args.config)
        return open_source(args.source, config=config, ramps_per_frame=args.ramps_per_frame)
    if args.frames is not None:
        raise CommandError("--frames chooses frames of a file; a live stream is mapped for --duration seconds")
    return open_source(args.source, config=args.config, group=args.group, port=args.port, interface=args.interface,
                       points=args.points, ramps_per_frame=args.ramps_per_frame)


@contextlib.contextmanager
def _stop_requests() -> Iterator[threading.Event]:
    """Ctrl+C, SIGTERM and SIGHUP end a live run as its duration does: the frames mapped so far
    make the files. The stop is a flag, not an exception, so it never lands inside a frame's
    registration. A signal ignored when the command started (nohup, a background job) stays so."""
    stop = threading.Event()
    previous: dict[signal.Signals, Any] = {}
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) == signal.SIG_IGN:
            continue
        previous[signum] = signal.signal(signum, lambda *_: stop.set())
    try:
        yield stop
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _live(source: Source, duration: Optional[float], stop: threading.Event) -> Iterator[Frame]:
    end = math.inf if duration is None else time.monotonic() + duration
    while not stop.is_set() and (left := end - time.monotonic()) > 0:
        frame = source.next(timeout=min(left, 0.5))
        if frame is not None:
            yield frame
        elif source.finished:
            return


class _Tally:
    """What the summary says of the run."""

    def __init__(self) -> None:
        self.frames = 0
        self.poses = 0
        self.gaps = 0
        self.missing = 0
        self.degenerate: dict[str, int] = {}  # status -> frames, for every status but SOUND
        self.left_out = 0  # frames without static points
        self.path_m = 0.0
        self._last: Optional[Any] = None

    def pose(self, pose: Any) -> bool:
        """Counts a pose; True when it brings points for the map."""
        self.poses += 1
        gap = int(getattr(pose, "gap", 0) or 0)
        if gap:
            self.gaps += 1
            self.missing += gap
        translation = np.asarray(pose.matrix, np.float64)[:3, 3]
        if self._last is not None:
            self.path_m += float(np.linalg.norm(translation - self._last))
        self._last = translation
        if pose.status != SOUND:
            self.degenerate[pose.status] = self.degenerate.get(pose.status, 0) + 1
        if len(pose.static_points) == 0:
            self.left_out += 1
            return False
        return True


def run(args: argparse.Namespace) -> int:
    _check_outputs(args)
    wanted = frame_range(args.frames)
    from .._odometry import odometry

    tally = _Tally()
    m = Map(voxel_size=args.voxel_size)
    started = time.monotonic()
    with open_source_checked(args) as source, contextlib.ExitStack() as files, Progress(args.quiet) as line:
        traj = None
        if args.trajectory:
            partial = files.enter_context(written_atomically(args.trajectory))
            traj = files.enter_context(open(partial, "w", encoding="utf-8"))
        if source.endpoint is not None:
            stop = files.enter_context(_stop_requests())
            if not args.quiet:
                until = f"for {args.duration:g} s" if args.duration is not None else "until Ctrl+C"
                print(f"mapping {source.kind} frames from {source.description} {until}", file=sys.stderr, flush=True)
            frames = _live(source, args.duration, stop)
        else:
            frames = selected(source, wanted)

        def counted() -> Iterator[Frame]:
            for frame in frames:
                tally.frames += 1
                yield frame

        for pose in odometry(counted()):
            if tally.pose(pose):
                m.add_pose(pose)
            if traj is not None:
                traj.write(pose_line(args.trajectory_format, pose.time_ns, pose.matrix))
            if line.due():
                line.update(f"{tally.frames} frames, {m.points_added:,} static points, {tally.path_m:.1f} m travelled")
        if tally.poses == 0:
            raise CommandError(f"no pose from the {tally.frames} frames of {source.description}: nothing written")
        points = len(m)
        if points == 0:
            # Nothing to show for the run: say what each status means, not just its name.
            from .._odometry import ODOMETRY_STATUSES

            why = "; ".join(f"{count} {status}: {ODOMETRY_STATUSES.get(status, status)}"
                            for status, count in sorted(tally.degenerate.items())) or "none has static points"
            raise CommandError(f"no static point in the {tally.frames} frames of {source.description} ({why}): "
                               "no map written")
        m.write(args.output)
    print(_summary(args, tally, points, time.monotonic() - started))
    return 0


def open_source_checked(args: argparse.Namespace) -> Source:
    try:
        return _open(args)
    except FileNotFoundError as e:
        raise CommandError(str(e)) from None


def _degenerate_text(tally: _Tally) -> str:
    """The degenerate frames by the odometry's status, e.g. "2 degenerate-geometry, 1 no-points"."""
    return ", ".join(f"{count} {status}" for status, count in sorted(tally.degenerate.items()))


def _summary(args: argparse.Namespace, tally: _Tally, points: int, seconds: float) -> str:
    lines = [
        f"{tally.frames} frames, {tally.poses} poses in {seconds:.1f} s; gaps: {tally.gaps} "
        f"({tally.missing} frames missing); degenerate frames: {sum(tally.degenerate.values())}"
        + (f" ({_degenerate_text(tally)})" if tally.degenerate else "")
        + (f"; {tally.left_out} without static points, left out of the map" if tally.left_out else ""),
        *([f"{tally.frames - tally.poses} frames without a pose"] if tally.frames > tally.poses else []),
        f"map: {points} points ({args.voxel_size:g} m voxels) to {args.output}",
        f"path length: {tally.path_m:.2f} m",
    ]
    if args.trajectory:
        lines.insert(2, f"trajectory: {tally.poses} poses ({args.trajectory_format.upper()}) to {args.trajectory}")
    if tally.poses == 1:
        lines.append("one frame only: the map is that frame's static points, the trajectory one pose")
    if not math.isfinite(tally.path_m):
        lines.append("the path length is not finite: a pose is broken")
    return "\n".join(lines)


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("map", parents=[common], help="the trajectory and a map of the static world (PLY, PCD, LAS)")
    p.add_argument("source", nargs="?", metavar="SOURCE",
                   help="a recording (.hlvx), a capture (.pcap), a sensor configuration (.json); none: a live stream")
    p.add_argument("-o", "--output", required=True, help="the map: .ply, .pcd or .las (the las extra)")
    p.add_argument("--trajectory", metavar="FILE", help="also write the poses to this text file")
    p.add_argument("--trajectory-format", choices=TRAJECTORY_FORMATS,
                   help="tum: time tx ty tz qx qy qz qw, seconds (default); kitti: the 3x4 pose, 12 numbers a line")
    p.add_argument("--voxel-size", type=number(0.001, 100), default=DEFAULT_VOXEL_SIZE, metavar="METRES",
                   help=f"edge of the map's voxels, one point each (default {DEFAULT_VOXEL_SIZE:g})")
    p.add_argument("--frames", metavar="A:B",
                   help="files: frame positions A (included) to B (excluded), counted from 0; negative: from the end")
    p.add_argument("--config", help="the sensor configuration (JSON) of a capture (default: the one beside it) "
                   "or of a live sensor")
    live = p.add_argument_group("live streams (no SOURCE, or a sensor configuration)")
    live.add_argument("--duration", type=SECONDS,
                      help="seconds to map a live stream for (default: until Ctrl+C; either way the files are written)")
    live.add_argument("--group", help="multicast group")
    live.add_argument("--port", type=PORT, help="UDP port")
    live.add_argument("--interface", help="local interface address")
    live.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    live.add_argument("--ramps-per-frame", type=even_integer(2, 65534), help="the sensor's ramps per frame")
    p.set_defaults(run=run)

