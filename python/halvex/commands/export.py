"""halvex export: frames to PLY, PCD, CSV, NPZ, LAS."""

from __future__ import annotations

import argparse
import os

from .._export import FORMATS, export
from .._sources import open as open_source
from ._common import CommandError, frame_range, progress, selected


def run(args: argparse.Namespace) -> int:
    with open_source(args.file, config=args.config, filter_points=False) as source:
        frames = progress(selected(source, frame_range(args.frames)), args.quiet)
        if args.per_frame:
            if not os.path.isdir(args.output):
                raise CommandError(f"--per-frame writes into a directory: {args.output} is none")
            fmt = args.format or "ply"
            count = 0
            for frame in frames:
                export(frame, os.path.join(args.output, f"frame_{frame.index:08d}.{fmt}"), fmt,
                       valid_only=args.valid_only, deskew=args.deskew, moving=args.motion)
                count += 1
            print(f"{count} files in {args.output}")
        else:
            points = export(frames, args.output, args.format, valid_only=args.valid_only, deskew=args.deskew,
                            moving=args.motion)
            print(f"{points} points to {args.output}")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("export", parents=[common], help="frames to PLY, PCD, CSV, NPZ, LAS")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", required=True, help="output file (or directory with --per-frame)")
    p.add_argument("--format", choices=FORMATS, help="default: from the output's suffix")
    p.add_argument("--frames", metavar="A:B", help="frame positions A (included) to B (excluded)")
    p.add_argument("--valid-only", action="store_true", help="only valid points")
    p.add_argument("--per-frame", action="store_true", help="one file per frame in the output directory")
    p.add_argument("--deskew", action="store_true",
                   help="correct each frame for the sensor's motion during the scan (estimated from the frame)")
    p.add_argument("--motion", action="store_true",
                   help="add a 'moving' field: 1 where the point moves (from the frame's motion estimate)")
    p.set_defaults(run=run)
