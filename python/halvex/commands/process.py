"""halvex process: captures into frames (or exports), one process per capture."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator
from concurrent.futures import Future, ProcessPoolExecutor
from multiprocessing import get_context
from typing import Any

import halvex_api

from .._export import FORMATS, export
from .._frame import Frame
from .._sources import Source
from .._sources import open as open_source
from ._common import CommandError, output_directory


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


def run(args: argparse.Namespace) -> int:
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


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("process", parents=[common], help="captures into frames, on all cores")
    p.add_argument("captures", nargs="+", metavar="CAPTURE")
    p.add_argument("--config", required=True, help="the sensor configuration (JSON) of the captures")
    p.add_argument("-o", "--output", required=True,
                   help="output file (one capture) or directory (one file per capture, named after it)")
    p.add_argument("--format", choices=("hlvx", *FORMATS), help="hlvx (default) or an export format")
    p.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                   help="captures processed at once (default: the number of cores)")
    p.set_defaults(run=run)
