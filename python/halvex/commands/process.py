"""halvex process: captures into frames (or exports), one process per capture."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import get_context
from typing import Any, Optional

import halvex_api

from .._export import FORMATS, write_file
from .._files import commit_partial, discard_partial, reserve_partial, writable_target
from .._frame import Frame
from .._sources import Source
from .._sources import open as open_source
from ._common import CommandError, UsageError, capture_config, make_directory, output_directory

#: One file per capture: a bag directory has no place here (export makes those).
PROCESS_FORMATS = ("hlvx", *tuple(f for f in FORMATS if f != "rosbag2"))


def process_one(capture: str, config: Optional[str], output: str, partial: str, fmt: str) -> dict[str, Any]:
    """Frames of one capture into `partial` (made by the caller), renamed to `output` when complete."""
    frames = points = 0
    try:
        with open_source(capture, config=config) as source:
            if fmt == "hlvx":
                # The recorder creates its file itself and refuses to replace one.
                os.unlink(partial)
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

                points = write_file(counted(source), partial, fmt, name=output)
            stats = source.stats
        commit_partial(partial, output)
    except BaseException as e:
        discard_partial(partial)
        if isinstance(e, (OSError, ValueError)) and capture not in str(e):
            raise type(e)(f"{capture}: {e}") from e
        raise
    return {"capture": capture, "output": output, "frames": frames, "points": points, "datagrams": stats.datagrams,
            "lost": stats.lost, "duplicated": stats.duplicated, "garbage": stats.garbage}


def output_format(args: argparse.Namespace, single_file: bool) -> str:
    """--format, else the output file's suffix: a file never gets bytes of another format than its name says."""
    suffix = os.path.splitext(args.output)[1].lower().lstrip(".") if single_file else ""
    known = PROCESS_FORMATS
    if args.format is not None:
        if suffix and suffix != args.format:
            raise UsageError(f"-o {args.output} ends in .{suffix}, not .{args.format}: give a name that fits "
                             f"--format {args.format}")
        return str(args.format)
    if not single_file:
        return "hlvx"
    if suffix not in known:
        raise UsageError(f"cannot tell the format of {args.output} from its suffix: give --format "
                         f"({', '.join(known)}) or a name ending in one")
    return suffix


def process_outputs(args: argparse.Namespace, fmt: str) -> list[str]:
    """One output file per capture: the output itself for one capture, unless it is (or, ending
    in a slash, names) a directory; else files named after the captures in that directory,
    which is made when missing (a name with a format's suffix is taken for a file)."""
    output = args.output
    if not into_directory(args):
        output_directory(output)
        return [writable_target(output)]
    is_a_file = os.path.exists(output) and not os.path.isdir(output)
    named_like_a_file = (not os.path.exists(output) and not output.endswith(os.sep)
                         and os.path.splitext(output)[1].lstrip(".").lower() in PROCESS_FORMATS)
    if is_a_file or named_like_a_file:
        raise CommandError(f"several captures are processed into a directory: {output} is none")
    names = [os.path.splitext(os.path.basename(c))[0] + "." + fmt for c in args.captures]
    if len(set(names)) != len(names):
        raise CommandError("two captures have the same name; process them into different directories")
    make_directory(output)
    output_directory(os.path.join(output, names[0]))
    return [writable_target(os.path.join(output, n)) for n in names]


def into_directory(args: argparse.Namespace) -> bool:
    return len(args.captures) > 1 or os.path.isdir(args.output) or args.output.endswith(os.sep)


def process_worker_init() -> None:
    # Stopping is the parent's to handle; it ends the workers and removes their unfinished files.
    import signal

    for signum in (signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def run(args: argparse.Namespace) -> int:
    if args.jobs < 1:
        raise CommandError(f"-j takes 1 or more processes, not {args.jobs}")
    for capture in args.captures:
        if not os.path.isfile(capture):
            raise CommandError(f"no such capture: {capture}")
    if args.config is not None and not os.path.isfile(args.config):
        raise CommandError(f"no such sensor configuration: {args.config}")
    configs = [capture_config(c, args.config) for c in args.captures]
    fmt = output_format(args, not into_directory(args))
    outputs = process_outputs(args, fmt)
    failures = 0
    jobs = min(args.jobs, len(args.captures))
    # The temporary files are made here, so that whatever happens to a worker, none is left behind.
    partials: list[str] = []
    pool = ProcessPoolExecutor(jobs, mp_context=get_context("spawn"), initializer=process_worker_init)
    try:
        partials.extend(reserve_partial(o) for o in outputs)
        futures: list[Future[dict[str, Any]]] = [
            pool.submit(process_one, c, k, o, p, fmt)
            for c, k, o, p in zip(args.captures, configs, outputs, partials)]
        for capture, future in zip(args.captures, futures):
            try:
                r = future.result()
            except BrokenProcessPool:
                raise CommandError(f"a worker process ended unexpectedly (killed?) while processing {capture}; "
                                   "unfinished files were removed") from None
            except (CommandError, OSError, ValueError) as e:
                failures += 1
                print(f"halvex process: error: {e}", file=sys.stderr, flush=True)
                continue
            print(f"{r['capture']}: {r['frames']} frames ({r['points']} points) to {r['output']}; "
                  f"{r['datagrams']} datagrams, lost {r['lost']}, duplicated {r['duplicated']}, "
                  f"garbage {r['garbage']}", flush=True)
    except BaseException:
        # Ctrl+C, a stop signal or a lost worker: the workers are ended here.
        workers = list((getattr(pool, "_processes", None) or {}).values())
        pool.shutdown(wait=False, cancel_futures=True)
        for worker in workers:
            worker.terminate()
        for worker in workers:
            worker.join()
        raise
    finally:
        pool.shutdown()
        for partial in partials:
            discard_partial(partial)
    if failures and len(args.captures) > 1:
        raise CommandError(f"{failures} of {len(args.captures)} captures failed")
    return 1 if failures else 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("process", parents=[common], help="captures into frames, on all cores")
    p.add_argument("captures", nargs="+", metavar="CAPTURE")
    p.add_argument("--config", help="the sensor configuration (JSON) of the captures (default: each one's beside it)")
    p.add_argument("-o", "--output", required=True,
                   help="output file (one capture) or directory (one file per capture, named after it; "
                        "made when missing)")
    p.add_argument("--format", choices=PROCESS_FORMATS,
                   help="hlvx or an export format (default: the output file's suffix; hlvx into a directory)")
    p.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                   help="captures processed at once (default: the number of cores)")
    p.set_defaults(run=run)
