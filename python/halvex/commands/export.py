"""halvex export: frames to PLY, PCD, CSV, NPZ, LAS, and ROS 2 files (MCAP, bag directories)."""

from __future__ import annotations

import argparse
import os

from .._export import FORMATS, export
from .._rig import RigSource
from ._common import CommandError, frame_range, make_directory, open_file, progress, rig_option, selected


def run(args: argparse.Namespace) -> int:
    if args.format is None and not args.per_frame and os.path.splitext(args.output)[1].lower()[1:] not in FORMATS:
        suffix = os.path.splitext(args.output)[1] or "(none)"
        raise CommandError(f"cannot tell the export format of {args.output} from its suffix {suffix!r}; "
                           f"give --format, one of {', '.join(FORMATS)}")
    if args.odometry and (args.per_frame or (args.format or os.path.splitext(args.output)[1].lower()[1:])
                          not in ("mcap", "rosbag2")):
        raise CommandError("--odometry adds poses to a ROS 2 file of the whole run: give an .mcap output or "
                           "--format rosbag2 (not --per-frame)")
    if args.per_frame:
        if os.path.exists(args.output) and not os.path.isdir(args.output):
            raise CommandError(f"--per-frame writes into a directory: {args.output} is a file")
        make_directory(args.output)
    with open_file(args.file, args.config, args.rig, filter_points=False) as source:
        corrections = [option for option, given in (("--deskew", args.deskew), ("--odometry", args.odometry)) if given]
        if isinstance(source, RigSource) and corrections:
            # Both follow one sensor's scan; a merged frame holds several scans in the vehicle's axes.
            verb = "follows" if len(corrections) == 1 else "follow"
            raise CommandError(f"{' and '.join(corrections)} {verb} one sensor: {args.file or 'a rig'} is a rig "
                               "of several; export one sensor's recording with it")
        frames = progress(selected(source, frame_range(args.frames)), args.quiet)
        if args.per_frame:
            fmt = args.format or "ply"
            written: dict[int, int] = {}
            for frame in frames:
                # A frame index seen again (a sensor restarted, recordings joined) gets a file of its own.
                repeat = written.get(frame.index, 0)
                written[frame.index] = repeat + 1
                name = f"frame_{frame.index:08d}" + (f"_{repeat}" if repeat else "") + f".{fmt}"
                export(frame, os.path.join(args.output, name), fmt, valid_only=args.valid_only,
                       frame_id=args.frame_id, topic=args.topic, deskew=args.deskew, moving=args.motion)
            print(f"{sum(written.values())} files in {args.output}")
        else:
            points = export(frames, args.output, args.format, valid_only=args.valid_only, frame_id=args.frame_id,
                            topic=args.topic, deskew=args.deskew, moving=args.motion, odometry=args.odometry)
            print(f"{points} points to {args.output}")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("export", parents=[common], help="frames to PLY, PCD, CSV, NPZ, LAS, MCAP, ROS 2 bags")
    p.add_argument("--config", help="the sensor configuration (JSON) of a capture (default: the one beside it)")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", required=True, help="output file (a directory for rosbag2 or with --per-frame)")
    p.add_argument("--format", choices=FORMATS, help="default: from the output's suffix")
    p.add_argument("--frames", metavar="A:B",
                   help="frame positions A (included) to B (excluded), counted from 0; negative: from the end")
    p.add_argument("--valid-only", action="store_true", help="only valid points")
    p.add_argument("--frame-id", default="halvex", help="header.frame_id of ROS 2 messages (default halvex)")
    p.add_argument("--topic", default="/halvex/points", help="topic of ROS 2 messages (default /halvex/points)")
    rig_option(p)
    p.add_argument("--per-frame", action="store_true",
                   help="one file per frame in the output directory (made when missing)")
    p.add_argument("--deskew", action="store_true",
                   help="correct each frame for the sensor's motion during the scan (estimated from the frame)")
    p.add_argument("--motion", action="store_true",
                   help="add a 'moving' field: 1 where the point moves (from the frame's motion estimate)")
    p.add_argument("--odometry", action="store_true",
                   help="ROS 2 files: each frame's pose as nav_msgs/Odometry on /halvex/odometry and on /tf "
                        "(the map extra)")
    p.set_defaults(run=run)
