"""halvex record: frames from a live sensor or point stream into a recording.

The live source queues every frame for the recorder (``halvex.open``'s default), so a write
held up for a while (a slow disk, a busy machine) loses nothing; the summary counts every frame
lost anyway and says why."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys
import time
from typing import Callable

import halvex_api

from .. import _native
from .._capture import capture as start_capture
from .._files import written_atomically
from .._frame import Frame
from .._rig import RIG_FILE, RigSource, recording_path, rig_json
from .._sources import Source
from .._sources import open as open_source
from ._common import (
    PORT,
    SECONDS,
    CommandError,
    Progress,
    UsageError,
    config_beside,
    even_integer,
    integer,
    output_directory,
)
from .capture import capture_summary


def run(args: argparse.Namespace) -> int:
    if args.rig is not None:
        return run_rig(args)
    for path in (args.output, args.capture):
        if path is not None:
            output_directory(path)
    source = open_source(
        args.config,
        group=args.group,
        port=args.port,
        interface=args.interface,
        points=args.points,
        ramps_per_frame=args.ramps_per_frame,
    )
    raw = None
    if args.capture is not None:
        try:
            raw = capture_beside(source, args.capture)
            raw.start()
            write_config_beside(source, args.capture)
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
    line = Progress(args.quiet)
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
                    if line.due():
                        stats = source.stats
                        line.update(
                            f"{frames} frames, {points / max(time.monotonic() - started, 1e-9):,.0f} points/s, "
                            f"{stats.lost + stats.backpressure_dropped + stats.groups_dropped} drops, "
                            f"{stats.frames_lost} frames lost"
                        )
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
        line.close()
    if raw is not None:
        print(capture_summary(raw.status()))
    if frames == 0:
        # A recording without a frame is a mistake to be said (group, port, interface, ramps
        # per frame), not a result: the empty file goes.
        if os.path.exists(args.output):
            os.unlink(args.output)
        raise CommandError(
            f"nothing was recorded: no frame arrived in {time.monotonic() - started:.1f} s from "
            f"{source.description} ({stats.datagrams} datagrams); nothing recorded to {args.output}")
    size = os.path.getsize(args.output) if os.path.exists(args.output) else 0
    print(
        f"recorded {frames} frames ({points} points) in {time.monotonic() - started:.1f} s to {args.output} "
        f"({size / 1e6:.1f} MB); lost {stats.lost}, duplicated {stats.duplicated}, garbage {stats.garbage}; "
        f"frames lost {stats.frames_lost} (queue overflow {stats.frames_overflowed}, gaps on the wire "
        f"{stats.frames_missing}, replaced {stats.frames_replaced})"
    )
    return 0


def run_rig(args: argparse.Namespace) -> int:
    """Each sensor of a rig into a recording of its own, in a folder with the rig file: every frame
    of every sensor is kept (in its own axes), and playback merges them as the live source would
    (``halvex.open(FOLDER)``, ``info``/``view``/``export FOLDER``). The folder is built under
    FOLDER.part and takes its name once complete."""
    given = [option for option, value in (("--config", args.config), ("--group", args.group), ("--port", args.port),
                                          ("--interface", args.interface), ("--points", args.points or None),
                                          ("--ramps-per-frame", args.ramps_per_frame), ("--capture", args.capture))
             if value is not None]
    if given:
        raise UsageError(f"--rig takes each sensor's stream from the rig file: not with {', '.join(given)}")
    folder = os.path.normpath(args.output)
    if os.path.exists(folder) and not (os.path.isdir(folder) and not os.listdir(folder)):
        raise CommandError(f"cannot record the rig into {folder}: it exists already (give a new or empty folder)")
    output_directory(folder)
    staging = folder + ".part"
    if os.path.exists(staging):
        raise CommandError(f"cannot record the rig into {folder}: {staging} is left from an earlier run; remove it")
    source = open_source(rig=args.rig)
    assert isinstance(source, RigSource)
    names = [s.name for s in source.rig.sensors]
    frames = dict.fromkeys(names, 0)
    started = time.monotonic()
    line = Progress(args.quiet)
    try:
        os.mkdir(staging)
        with contextlib.ExitStack() as stack:
            stack.enter_context(source)
            recorders = {
                i: stack.enter_context(halvex_api.HalvexRecorder(recording_path(staging, s.name),
                                                                 timestamp_filename=False))
                for i, s in enumerate(source.rig.sensors)}
            if not args.quiet:
                print(f"recording {source.description} into {folder}; Ctrl+C ends it", file=sys.stderr, flush=True)
            full = False

            def take(index: int, timeout: float) -> bool:
                nonlocal full
                frame = source.sensor_sources[index].next(timeout=timeout)
                if frame is None or full:
                    return False
                if recorders[index].record_frame(frame.raw) == halvex_api.RecordStatus.STOP:
                    full = True
                    return False
                frames[names[index]] += 1
                return True

            try:
                while not full:
                    elapsed = time.monotonic() - started
                    if args.duration is not None and elapsed >= args.duration:
                        break
                    if args.frames is not None and min(frames.values()) >= args.frames:
                        break
                    if all(s.finished for s in source.sensor_sources.values()):
                        break
                    # Every sensor in turn, whatever it has; a short pause when none had anything.
                    took = [take(i, 0) for i in source.sensor_sources]
                    if not any(took):
                        time.sleep(0.005)
                    if line.due():
                        line.update(", ".join(f"{n} {c} frames" for n, c in frames.items()))
            except KeyboardInterrupt:
                pass
            source.stop()
            for index, sensor_source in source.sensor_sources.items():
                for _ in range(sensor_source.stats.frames_waiting):
                    if not take(index, 0):
                        break
            stats = source.sensor_stats
            with written_atomically(os.path.join(staging, RIG_FILE)) as partial, \
                    open(partial, "w", encoding="utf-8") as f:
                f.write(rig_json(source.rig))
        line.close()
        if not any(frames.values()):
            raise CommandError(f"nothing was recorded: no frame arrived in {time.monotonic() - started:.1f} s from "
                               f"any sensor of {source.description}; nothing recorded to {folder}")
        if os.path.isdir(folder):
            os.rmdir(folder)  # the empty folder the user gave
        os.replace(staging, folder)
    finally:
        line.close()
        shutil.rmtree(staging, ignore_errors=True)
    print(f"recorded the rig in {time.monotonic() - started:.1f} s to {folder}:")
    for i, name in enumerate(names):
        s = stats[name]
        silent = "" if frames[name] else f" (nothing arrived on {source.sensor_sources[i].description})"
        print(f"  {name}: {frames[name]} frames{silent}; lost {s.lost}, duplicated {s.duplicated}, garbage "
              f"{s.garbage}; frames lost {s.frames_lost}")
    return 0


def drain(source: Source, write: Callable[[Frame], None]) -> None:
    """Writes the frames waiting in a stopped source's queue. A point stream keeps receiving, so
    only the frames waiting now are taken: a slow writer cannot keep this going."""
    for _ in range(source.stats.frames_waiting):
        frame = source.next(timeout=0)
        if frame is None:
            return
        write(frame)


def capture_beside(source: Source, path: str) -> _native.Capture:
    """A capture of the stream a live source listens on."""
    where = source.endpoint
    if where is None:
        raise CommandError(f"--capture needs a live stream, not {source.description}")
    return start_capture(path, group=where.group, port=where.port, interface=where.interface)


def write_config_beside(source: Source, capture: str) -> None:
    """The configuration the capture's stream was read with, beside it, so that info, export,
    view and process read the capture without --config; written whole, then renamed."""
    config = getattr(source, "config", None)
    if config is None:
        return
    path = config_beside(capture)
    try:
        with written_atomically(path) as partial, open(partial, "w", encoding="utf-8") as f:
            f.write(_native.config_json(config) + "\n")
    except OSError as e:
        raise CommandError(f"cannot write the sensor configuration {path}: {e.strerror}") from None


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("record", parents=[common], help="record frames from a live sensor or point stream")
    p.add_argument("-o", "--output", required=True, help="the recording (.hlvx); with --rig a new folder")
    p.add_argument("--rig", metavar="RIG.json",
                   help="record every sensor of a rig, each into FOLDER/NAME.hlvx beside a copy of the rig file "
                        "(FOLDER/rig.json); info, view, export and halvex.open read the folder as merged frames")
    p.add_argument("--config", help="sensor configuration (JSON)")
    p.add_argument("--group", help="multicast group")
    p.add_argument("--port", type=PORT, help="UDP port")
    p.add_argument("--interface", help="local interface address")
    p.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    p.add_argument("--ramps-per-frame", type=even_integer(2, 65534), help="the sensor's ramps per frame")
    p.add_argument("--duration", type=SECONDS, help="seconds to record (default: until Ctrl+C)")
    p.add_argument("--frames", type=integer(1), help="frames to record (with --rig: until every sensor has as many)")
    p.add_argument("--capture", metavar="FILE.pcap",
                   help="also capture the raw stream into this pcap file (its configuration beside it, .json)")
    p.set_defaults(run=run)
