"""halvex record: frames from a live sensor or point stream into a recording.

The live source queues every frame for the recorder (``halvex.open``'s default), so a write
held up for a while (a slow disk, a busy machine) loses nothing; the summary counts every frame
lost anyway and says why."""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from typing import Callable

import halvex_api

from .. import _native
from .._capture import capture as start_capture
from .._frame import Frame
from .._sources import Source
from .._sources import open as open_source
from ._common import CommandError, output_directory
from .capture import capture_summary


def run(args: argparse.Namespace) -> int:
    for path in (args.output, args.capture):
        if path is not None:
            output_directory(path)
    source = open_source(
        args.config,
        group=args.group,
        port=args.port,
        interface=args.interface,
        points=args.points,
        peaks_per_frame=args.ramps_per_frame,
    )
    raw = None
    if args.capture is not None:
        try:
            raw = capture_beside(source, args.capture)
            raw.start()
        except BaseException:
            source.close()
            raise
    if not args.quiet:
        beside = f" and the raw stream to {args.capture}" if args.capture else ""
        print(f"recording {source.kind} frames from {source.description} to {args.output}{beside}; Ctrl+C ends it",
              file=sys.stderr, flush=True)
    frames = points = 0
    stopped = False  # the recorder asked to stop (it is full)

    def write(frame: Frame) -> None:
        nonlocal frames, points, stopped
        if stopped:
            return
        if recorder.record_frame(frame.raw) == halvex_api.RecordStatus.STOP:
            stopped = True
            return
        frames += 1
        points += frame.n_points

    started = time.monotonic()
    tty = sys.stderr.isatty() and not args.quiet
    last_line = started
    try:
        with source, halvex_api.HalvexRecorder(args.output, timestamp_filename=False) as recorder:
            try:
                while True:
                    elapsed = time.monotonic() - started
                    if args.duration is not None and elapsed >= args.duration:
                        break
                    if args.frames is not None and frames >= args.frames:
                        break
                    wait = 0.5 if args.duration is None else max(0.0, min(0.5, args.duration - elapsed))
                    frame = source.next(timeout=wait)
                    if frame is None and source.finished:
                        break  # the sensor client ends its stream itself on Ctrl+C
                    if frame is not None:
                        write(frame)
                        if stopped:
                            break
                    now = time.monotonic()
                    if not args.quiet and (tty or now - last_line >= 5.0):
                        stats = source.stats
                        line = (
                            f"{frames} frames, {points / max(now - started, 1e-9):,.0f} points/s, "
                            f"{stats.lost + stats.backpressure_dropped + stats.groups_dropped} drops, "
                            f"{stats.frames_lost} frames lost"
                        )
                        if tty:
                            print(f"\r{line}   ", end="", file=sys.stderr, flush=True)
                        elif now - last_line >= 5.0:
                            print(line, file=sys.stderr, flush=True)
                        last_line = now
            except KeyboardInterrupt:
                pass
            if not stopped:
                # Frames the client completed before the end are still queued: record them too.
                source.stop()
                drain(source, write)
            stats = source.stats
    finally:
        if raw is not None:
            raw.stop()
        if tty:
            print(file=sys.stderr)
    if raw is not None:
        print(capture_summary(raw.status()))
    size = os.path.getsize(args.output) if os.path.exists(args.output) else 0
    print(
        f"recorded {frames} frames ({points} points) in {time.monotonic() - started:.1f} s to {args.output} "
        f"({size / 1e6:.1f} MB); lost {stats.lost}, duplicated {stats.duplicated}, garbage {stats.garbage}; "
        f"frames lost {stats.frames_lost} (queue overflow {stats.frames_overflowed}, gaps on the wire "
        f"{stats.frames_missing}, replaced {stats.frames_replaced})"
    )
    if frames == 0:
        raise CommandError(
            f"nothing was recorded: no complete frame from {source.description} "
            f"({stats.datagrams} datagrams received)"
        )
    return 0


def drain(source: Source, write: Callable[[Frame], None]) -> None:
    """Writes the frames waiting in a stopped source's queue. A point stream keeps receiving, so
    only the frames waiting now are taken: a slow writer cannot keep this going."""
    for _ in range(source.stats.frames_waiting):
        frame = source.next(timeout=0)
        if frame is None:
            return
        write(frame)


WHERE = re.compile(r"group (?P<group>[^,]+), bind address [^,]*:(?P<port>\d+), interface (?P<interface>.+)")


def capture_beside(source: Source, path: str) -> _native.Capture:
    """A capture of the stream a live source listens on."""
    where = WHERE.fullmatch(source.description)
    if where is None:
        raise CommandError(f"--capture needs a live stream, not {source.description}")
    return start_capture(path, group=where["group"], port=int(where["port"]), interface=where["interface"])


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("record", parents=[common], help="record frames from a live sensor or point stream")
    p.add_argument("-o", "--output", required=True, help="the recording (.hlvx)")
    p.add_argument("--config", help="sensor configuration (JSON)")
    p.add_argument("--group", help="multicast group")
    p.add_argument("--port", type=int, help="UDP port")
    p.add_argument("--interface", help="local interface address")
    p.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    p.add_argument("--ramps-per-frame", type=int, help="the sensor's ramps per frame")
    p.add_argument("--duration", type=float, help="seconds to record (default: until Ctrl+C)")
    p.add_argument("--frames", type=int, help="frames to record")
    p.add_argument("--capture", metavar="FILE.pcap", help="also capture the raw stream into this pcap file")
    p.set_defaults(run=run)
