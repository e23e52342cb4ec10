"""The halvex command: inspect, export, view, record, capture, replay and process sensor data.

Every subcommand has --help, exits 0 on success and 1 with a one-line error
otherwise (2 for a usage error), and takes -v/-q for more or less log output."""

from __future__ import annotations

import argparse
import json
import logging
import math
import os
import re
import sys
import time
from concurrent.futures import Future, ProcessPoolExecutor
from multiprocessing import get_context
from typing import Any, Callable, Iterator, Optional, Sequence

import halvex_api

from . import __version__, _native
from ._capture import capture as start_capture, replay as replay_capture
from ._export import FORMATS, export
from ._frame import Frame
from ._render import COLORS, VIEWS, render, render_gif
from ._sources import Source, open as open_source

log = logging.getLogger("halvex")


class CommandError(Exception):
    """A failure reported as one line, without a traceback."""


# -- info -------------------------------------------------------------------------------------------


def file_info(path: str, config: Optional[str] = None) -> dict[str, Any]:
    """Per-file figures: kind, frames, duration, rate, points, valid share, index gaps."""
    frames = points = valid = gaps = 0
    first_ns = last_ns = None
    previous: Optional[int] = None
    devices: set[str] = set()
    versions: set[tuple[tuple[str, str], ...]] = set()
    with open_source(path, config=config, filter_points=False) as source:
        kind = source.kind
        for frame in source:
            frames += 1
            points += frame.n_points
            valid += frame.n_valid
            devices.add(frame.device_id)
            versions.add(tuple(sorted(frame.versions.items())))
            t = frame.time_ns
            first_ns = t if first_ns is None else min(first_ns, t)
            last_ns = t if last_ns is None else max(last_ns, t)
            if previous is not None and frame.index != previous + 1:
                gaps += 1
            previous = frame.index
    duration = (last_ns - first_ns) / 1e9 if frames > 1 and first_ns is not None and last_ns is not None else 0.0
    return {
        "path": path,
        "kind": kind,
        "bytes": os.path.getsize(path),
        "frames": frames,
        "duration_s": duration,
        "frame_rate_hz": (frames - 1) / duration if duration > 0 else 0.0,
        "points": points,
        "valid_points": valid,
        "valid_share": valid / points if points else 0.0,
        "index_gaps": gaps,
        "devices": sorted(devices),
        "versions": [dict(v) for v in sorted(versions)],
        "halvex_version": __version__,
    }


def cmd_info(args: argparse.Namespace) -> int:
    infos = [file_info(p, args.config) for p in args.files]
    total = {
        "files": len(infos),
        "frames": sum(i["frames"] for i in infos),
        "points": sum(i["points"] for i in infos),
        "valid_points": sum(i["valid_points"] for i in infos),
        "duration_s": sum(i["duration_s"] for i in infos),
    }
    if args.json:
        json.dump({"files": infos, "total": total}, sys.stdout, indent=2)
        print()
        return 0
    for i in infos:
        print(
            f"{i['path']}: {i['kind']}, {i['frames']} frames over {i['duration_s']:.2f} s "
            f"({i['frame_rate_hz']:.1f} Hz), {i['points']} points ({100 * i['valid_share']:.1f}% valid), "
            f"{i['index_gaps']} index gaps, devices {', '.join(i['devices']) or '-'}, versions "
            + ("; ".join(" ".join(f"{k} {v}" for k, v in sorted(vs.items())) for vs in i["versions"]) or "-")
        )
    if len(infos) > 1:
        print(f"total: {total['frames']} frames, {total['points']} points in {total['files']} files")
    return 0


# -- export and view --------------------------------------------------------------------------------


def frame_range(text: Optional[str]) -> slice:
    if text is None:
        return slice(None)
    try:
        parts = [int(p) if p else None for p in text.split(":")]
    except ValueError:
        raise CommandError(f"--frames takes A:B (frame positions), not {text!r}") from None
    if len(parts) != 2:
        raise CommandError(f"--frames takes A:B (frame positions), not {text!r}")
    return slice(parts[0], parts[1])


def selected(source: Source, frames: slice) -> Iterator[Frame]:
    start, stop = frames.start or 0, frames.stop
    for n, frame in enumerate(source):
        if stop is not None and n >= stop:
            return
        if n >= start:
            yield frame


def progress(frames: Iterator[Frame], quiet: bool) -> Iterator[Frame]:
    count = 0
    for frame in frames:
        count += 1
        if not quiet and sys.stderr.isatty():
            print(f"\r{count} frames", end="", file=sys.stderr, flush=True)
        yield frame
    if not quiet and sys.stderr.isatty():
        print(file=sys.stderr)


def cmd_export(args: argparse.Namespace) -> int:
    with open_source(args.file, config=args.config, filter_points=False) as source:
        frames = progress(selected(source, frame_range(args.frames)), args.quiet)
        if args.per_frame:
            if not os.path.isdir(args.output):
                raise CommandError(f"--per-frame writes into a directory: {args.output} is none")
            fmt = args.format or "ply"
            count = 0
            for frame in frames:
                export(frame, os.path.join(args.output, f"frame_{frame.index:08d}.{fmt}"), fmt,
                       valid_only=args.valid_only)
                count += 1
            print(f"{count} files in {args.output}")
        else:
            points = export(frames, args.output, args.format, valid_only=args.valid_only)
            print(f"{points} points to {args.output}")
    return 0


def cmd_view(args: argparse.Namespace) -> int:
    with open_source(args.file, config=args.config, filter_points=False) as source:
        frames = selected(source, frame_range(args.frames))
        if args.gif:
            count = render_gif(frames, args.output, view=args.view, color=args.color)
            print(f"{count} frames to {args.output}")
            return 0
        frame = next(iter(frames), None)
        if frame is None:
            raise CommandError(f"no frame in {args.file} to draw")
        render(frame, args.output, view=args.view, color=args.color)
        print(args.output)
    return 0


# -- record -----------------------------------------------------------------------------------------


def cmd_record(args: argparse.Namespace) -> int:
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
                        if recorder.record_frame(frame.raw) == halvex_api.RecordStatus.STOP:
                            break
                        frames += 1
                        points += frame.n_points
                    now = time.monotonic()
                    if not args.quiet and (tty or now - last_line >= 5.0):
                        stats = source.stats
                        line = (
                            f"{frames} frames, {points / max(now - started, 1e-9):,.0f} points/s, "
                            f"{stats.lost + stats.backpressure_dropped + stats.groups_dropped} drops"
                        )
                        if tty:
                            print(f"\r{line}   ", end="", file=sys.stderr, flush=True)
                        elif now - last_line >= 5.0:
                            print(line, file=sys.stderr, flush=True)
                        last_line = now
            except KeyboardInterrupt:
                pass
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
        f"({size / 1e6:.1f} MB); lost {stats.lost}, duplicated {stats.duplicated}, garbage {stats.garbage}, "
        f"replaced {stats.frames_replaced}"
    )
    return 0


# -- capture, replay, process -----------------------------------------------------------------------


def output_directory(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError(f"cannot write {path}: directory {directory} does not exist")
    if not os.access(directory, os.W_OK):
        raise CommandError(f"cannot write {path}: directory {directory} is not writable")


def stream_endpoint(args: argparse.Namespace) -> tuple[str, int, str]:
    """Group, port and interface of the stream: the flags, else the configuration's, else the defaults."""
    group, port, interface = ("224.0.0.1" if args.points else "224.0.0.0"), 5678, "0.0.0.0"
    if args.config is not None:
        try:
            with open(args.config, encoding="utf-8") as f:
                multicast = json.load(f).get("receiver", {}).get("multicast", {})
        except OSError as e:
            raise CommandError(f"cannot read sensor configuration {args.config}: {e.strerror}") from None
        except (ValueError, AttributeError) as e:
            raise CommandError(f"bad sensor configuration {args.config}: {e}") from None
        group = multicast.get("group_addr", group).split(":")[0]
        interface = multicast.get("interface_addr", interface)
        bind = multicast.get("bind_addr")
        if bind:
            port = int(bind.rsplit(":", 1)[1])
    return args.group or group, args.port if args.port is not None else port, args.interface or interface


WHERE = re.compile(r"group (?P<group>[^,]+), bind address [^,]*:(?P<port>\d+), interface (?P<interface>.+)")


def capture_beside(source: Source, path: str) -> _native.Capture:
    """A capture of the stream a live source listens on."""
    where = WHERE.fullmatch(source.description)
    if where is None:
        raise CommandError(f"--capture needs a live stream, not {source.description}")
    return start_capture(path, group=where["group"], port=int(where["port"]), interface=where["interface"])


def capture_summary(status: dict[str, Any]) -> str:
    return (
        f"captured {status['datagrams']} datagrams ({status['bytes'] / 1e6:.1f} MB) in {status['files']} "
        f"file(s), last {status['current_file']}; {status['sequence_gaps']} sequence gaps, "
        f"{status['duplicates']} duplicates, {status['truncated']} truncated; ended: {status['end_reason']}"
    )


def cmd_capture(args: argparse.Namespace) -> int:
    output_directory(args.output)
    group, port, interface = stream_endpoint(args)
    mib = 1 << 20
    cap = start_capture(
        args.output, group=group, port=port, interface=interface, duration=args.duration,
        datagrams=args.datagrams, size=None if args.size is None else int(args.size * mib),
        file_duration=args.file_duration, file_size=None if args.file_size is None else int(args.file_size * mib),
        timestamp_filename=args.timestamp_filename)
    cap.start()
    if not args.quiet:
        print(f"capturing group {group}, port {port}, interface {interface} to {args.output}; Ctrl+C ends it",
              file=sys.stderr, flush=True)
    tty = sys.stderr.isatty() and not args.quiet
    started = last_line = time.monotonic()
    try:
        try:
            while not cap.wait(0.5):
                now = time.monotonic()
                if args.quiet or not (tty or now - last_line >= 5.0):
                    continue
                status = cap.status()
                line = f"{status['datagrams']} datagrams, {status['bytes'] / 1e6:.1f} MB, {status['sequence_gaps']} gaps"
                print(f"\r{line}   " if tty else line, end="" if tty else "\n", file=sys.stderr, flush=True)
                last_line = now
        except KeyboardInterrupt:
            pass
    finally:
        cap.stop()  # raises when the capture ended by an error
        if tty:
            print(file=sys.stderr)
    status = cap.status()
    print(f"{capture_summary(status)} after {time.monotonic() - started:.1f} s")
    return 0


def cmd_replay(args: argparse.Namespace) -> int:
    if not os.path.isfile(args.file):
        raise CommandError(f"no such capture: {args.file}")
    group, port = None, 0
    if args.only is not None:
        match = re.fullmatch(r"([^:]+)(?::(\d+))?", args.only)
        if match is None:
            raise CommandError(f"--only takes GROUP[:PORT], not {args.only!r}")
        group, port = match[1], int(match[2] or 0)
    try:
        stats = replay_capture(args.file, args.to, interface=args.interface, speed=args.speed, loop=args.loop,
                               group=group, port=port, ttl=args.ttl)
    except KeyboardInterrupt:
        print("replay stopped by Ctrl+C")
        return 0
    print(
        f"sent {stats['datagrams']:.0f} datagrams ({stats['bytes'] / 1e6:.1f} MB) in {stats['elapsed_s']:.2f} s, "
        f"{stats['loops']:.0f} pass(es), {stats['send_errors']:.0f} send errors, "
        f"late by {stats['mean_late_ns'] / 1e6:.3f} ms on average, {stats['max_late_ns'] / 1e6:.3f} ms at most"
    )
    if stats["send_errors"]:
        raise CommandError(f"{stats['send_errors']:.0f} datagrams could not be sent")
    return 0


def partial_path(output: str, fmt: str) -> str:
    """Where a file is written until it is complete: hidden, beside it, with the format's suffix."""
    directory, name = os.path.split(output)
    return os.path.join(directory, f".{name}.partial.{fmt}")


def process_one(capture: str, config: str, output: str, fmt: str) -> dict[str, Any]:
    """Frames of one capture into one file; the file appears under its name only when complete."""
    partial = partial_path(output, fmt)
    frames = points = 0
    try:
        with open_source(capture, config=config) as source:
            if fmt == "hlvx":
                with halvex_api.HalvexRecorder(partial, timestamp_filename=False) as recorder:
                    for frame in source:
                        recorder.record_frame(frame.raw)
                        frames += 1
                        points += frame.n_points
            else:
                def counted(frames_of: Source) -> Iterator[Frame]:
                    nonlocal frames
                    for frame in frames_of:
                        frames += 1
                        yield frame

                points = export(counted(source), partial, fmt)
            stats = source.stats
        os.replace(partial, output)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise
    return {"capture": capture, "output": output, "frames": frames, "points": points, "datagrams": stats.datagrams,
            "lost": stats.lost, "duplicated": stats.duplicated, "garbage": stats.garbage}


def process_outputs(args: argparse.Namespace, fmt: str) -> list[str]:
    if len(args.captures) == 1 and not os.path.isdir(args.output):
        output_directory(args.output)
        return [args.output]
    if not os.path.isdir(args.output):
        raise CommandError(f"several captures are processed into a directory: {args.output} is none")
    names = [os.path.splitext(os.path.basename(c))[0] + "." + fmt for c in args.captures]
    if len(set(names)) != len(names):
        raise CommandError("two captures have the same name; process them into different directories")
    output_directory(os.path.join(args.output, names[0]))
    return [os.path.join(args.output, n) for n in names]


def process_worker_init() -> None:
    # Ctrl+C is the parent's to handle; it stops the workers by ending the pool.
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)


def cmd_process(args: argparse.Namespace) -> int:
    fmt = args.format or "hlvx"
    if args.jobs < 1:
        raise CommandError(f"-j takes 1 or more processes, not {args.jobs}")
    for capture in args.captures:
        if not os.path.isfile(capture):
            raise CommandError(f"no such capture: {capture}")
    if not os.path.isfile(args.config):
        raise CommandError(f"no such sensor configuration: {args.config}")
    outputs = process_outputs(args, fmt)
    failures = 0
    jobs = min(args.jobs, len(args.captures))
    pool = ProcessPoolExecutor(jobs, mp_context=get_context("spawn"), initializer=process_worker_init)
    try:
        futures: list[Future[dict[str, Any]]] = [
            pool.submit(process_one, c, args.config, o, fmt) for c, o in zip(args.captures, outputs)]
        for future in futures:
            try:
                r = future.result()
            except (CommandError, OSError, ValueError) as e:
                failures += 1
                print(f"halvex process: error: {e}", file=sys.stderr, flush=True)
                continue
            print(f"{r['capture']}: {r['frames']} frames ({r['points']} points) to {r['output']}; "
                  f"{r['datagrams']} datagrams, lost {r['lost']}, duplicated {r['duplicated']}, "
                  f"garbage {r['garbage']}", flush=True)
    except KeyboardInterrupt:
        # Workers ignore Ctrl+C: they are ended here and their unfinished files removed.
        workers = list((getattr(pool, "_processes", None) or {}).values())
        pool.shutdown(wait=False, cancel_futures=True)
        for worker in workers:
            worker.terminate()
        for worker in workers:
            worker.join()
        for output in outputs:
            if os.path.exists(partial_path(output, fmt)):
                os.unlink(partial_path(output, fmt))
        raise
    finally:
        pool.shutdown()
    if failures and len(args.captures) > 1:
        raise CommandError(f"{failures} of {len(args.captures)} captures failed")
    return 1 if failures else 0


# -- simulate ---------------------------------------------------------------------------------------


def cmd_simulate(args: argparse.Namespace) -> int:
    if not args.quiet:
        what = "point stream" if args.points else "sensor stream"
        print(f"simulating a {what} to {args.group}:{args.port} via {args.interface}; Ctrl+C ends it", flush=True)
    if args.points:
        stats = _native.simulate_points(
            group=args.group, port=args.port, interface=args.interface, rate=args.rate, frames=args.frames,
            duration=args.duration, loss=args.loss, noise=args.noise, range=args.range, seed=args.seed)
        summary = f"sent {stats['groups_sent']:.0f} groups, lost {stats['lost']:.0f} on purpose"
    else:
        stats = _native.simulate_sensor(
            group=args.group, port=args.port, interface=args.interface, speed=args.speed,
            ramps_per_frame=args.ramps_per_frame, frames=args.frames, duration=args.duration, loss=args.loss,
            duplicates=args.duplicates, garbage=args.garbage, noise=args.noise, seed=args.seed)
        summary = (
            f"sent {stats['frames']:.0f} frames in {stats['datagrams_sent']:.0f} datagrams "
            f"({stats['duplicated']:.0f} duplicates, {stats['garbage']:.0f} garbage), {stats['lost']:.0f} lost"
        )
    print(f"{summary} in {stats['seconds']:.2f} s", flush=True)
    if stats["send_errors"]:
        raise CommandError(f"{stats['send_errors']:.0f} datagrams could not be sent")
    return 0


# -- the parser -------------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-v", "--verbose", action="store_true", help="more log output (debug)")
    common.add_argument("-q", "--quiet", action="store_true", help="only warnings and errors, no progress")
    parser = argparse.ArgumentParser(prog="halvex", description=__doc__.splitlines()[0] if __doc__ else None,
                                     parents=[common])
    parser.add_argument("--version", action="version", version=f"halvex {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("info", parents=[common], help="what recordings and captures hold")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="machine-readable output")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("export", parents=[common], help="frames to PLY, PCD, CSV, NPZ, LAS")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", required=True, help="output file (or directory with --per-frame)")
    p.add_argument("--format", choices=FORMATS, help="default: from the output's suffix")
    p.add_argument("--frames", metavar="A:B", help="frame positions A (included) to B (excluded)")
    p.add_argument("--valid-only", action="store_true", help="only valid points")
    p.add_argument("--per-frame", action="store_true", help="one file per frame in the output directory")
    p.set_defaults(run=cmd_export)

    p = sub.add_parser("view", parents=[common], help="a picture (PNG) or animation (GIF) of frames")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--view", choices=VIEWS, default="birdseye")
    p.add_argument("--color", choices=tuple(COLORS), default="range")
    p.add_argument("--frames", metavar="A:B", help="which frames (the first of them for a PNG)")
    p.add_argument("--gif", action="store_true", help="an animated GIF of the frames")
    p.set_defaults(run=cmd_view)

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
    p.set_defaults(run=cmd_record)

    p = sub.add_parser("capture", parents=[common], help="capture a raw stream into pcap files")
    p.add_argument("-o", "--output", required=True, help="the capture (.pcap; split files are numbered)")
    p.add_argument("--config", help="sensor configuration (JSON) giving group, port and interface")
    p.add_argument("--group", help="multicast group (default 224.0.0.0, 224.0.0.1 with --points)")
    p.add_argument("--port", type=int, help="UDP port (default 5678)")
    p.add_argument("--interface", help="local interface address (default 0.0.0.0)")
    p.add_argument("--points", action="store_true", help="a point stream's defaults")
    p.add_argument("--duration", type=float, help="seconds to capture (default: until Ctrl+C)")
    p.add_argument("--datagrams", type=int, help="datagrams to capture")
    p.add_argument("--size", type=float, help="MiB to capture")
    p.add_argument("--file-duration", type=float, help="seconds per file")
    p.add_argument("--file-size", type=float, help="MiB per file")
    p.add_argument("--timestamp-filename", action="store_true", help="the start time in the file name")
    p.set_defaults(run=cmd_capture)

    p = sub.add_parser("replay", parents=[common], help="send a capture onto the network again")
    p.add_argument("file", metavar="CAPTURE")
    p.add_argument("--to", required=True, metavar="ADDR:PORT", help="destination (multicast or unicast)")
    p.add_argument("--interface", default="127.0.0.1", help="outgoing interface (default 127.0.0.1)")
    p.add_argument("--speed", type=float, default=1.0, help="recorded pace times this (0: as fast as possible)")
    p.add_argument("--loop", action="store_true", help="from the start again until Ctrl+C")
    p.add_argument("--only", metavar="GROUP[:PORT]", help="send only the datagrams recorded to this group")
    p.add_argument("--ttl", type=int, default=1, help="multicast time to live (default 1)")
    p.set_defaults(run=cmd_replay)

    p = sub.add_parser("process", parents=[common], help="captures into frames, on all cores")
    p.add_argument("captures", nargs="+", metavar="CAPTURE")
    p.add_argument("--config", required=True, help="the sensor configuration (JSON) of the captures")
    p.add_argument("-o", "--output", required=True,
                   help="output file (one capture) or directory (one file per capture, named after it)")
    p.add_argument("--format", choices=("hlvx",) + FORMATS, help="hlvx (default) or an export format")
    p.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                   help="captures processed at once (default: the number of cores)")
    p.set_defaults(run=cmd_process)
    p = sub.add_parser("simulate", parents=[common], help="stream a simulated sensor or point stream")
    p.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    p.add_argument("--group", help="multicast group (default 224.0.0.0, 224.0.0.1 with --points)")
    p.add_argument("--port", type=int, default=5678)
    p.add_argument("--interface", default="127.0.0.1", help="outgoing interface (default 127.0.0.1)")
    p.add_argument("--speed", type=float, default=1.0, help="sensor time per wall time (0: unpaced)")
    p.add_argument("--rate", type=float, default=7813.0, help="point groups per second (--points)")
    p.add_argument("--ramps-per-frame", type=int, default=6144)
    p.add_argument("--frames", type=int, default=0, help="frames to send (0: no limit)")
    p.add_argument("--duration", type=float, default=0.0, help="seconds to send (0: no limit)")
    p.add_argument("--loss", type=float, default=0.0, help="probability that a datagram is lost")
    p.add_argument("--duplicates", type=float, default=0.0, help="probability that a datagram is sent twice")
    p.add_argument("--garbage", type=float, default=0.0, help="probability of a garbage datagram after one")
    p.add_argument("--noise", type=float, default=0.0, help="probability that a point is noise")
    p.add_argument("--range", type=float, default=10.0, help="wall distance in metres (--points)")
    p.add_argument("--seed", type=int, default=1)
    p.set_defaults(run=cmd_simulate)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    logging.basicConfig(format="halvex: %(levelname)s: %(message)s",
                        level=logging.DEBUG if args.verbose else logging.WARNING if args.quiet else logging.INFO)
    if args.command == "simulate" and args.group is None:
        args.group = "224.0.0.1" if args.points else "224.0.0.0"
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except KeyboardInterrupt:
        print("halvex: interrupted", file=sys.stderr)
        return 130
    except (CommandError, OSError, ValueError, KeyError, NotImplementedError, ImportError) as e:
        text = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
        print(f"halvex {args.command}: error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
