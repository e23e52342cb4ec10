"""halvex view: a picture (PNG) or animation (GIF) of frames, or the frames in Rerun."""

from __future__ import annotations

import argparse
import itertools
import os
from typing import Optional

from .._render import COLORS, VIEWS, render, render_gif
from .._rig import is_rig_folder
from ._common import CommandError, frame_range, open_file, progress, rig_option, selected


def metres(text: Optional[str], option: str) -> Optional[tuple[float, float]]:
    if text is None:
        return None
    try:
        low, high = (float(p) for p in text.split(":"))
    except ValueError:
        low = high = float("nan")
    if not low < high:  # NaN included
        raise CommandError(f"{option} takes LOW:HIGH in metres, LOW below HIGH, e.g. {option}=-5:40, not {text!r}")
    return low, high


def run(args: argparse.Namespace) -> int:
    if args.color is None:
        # Merged frames are told apart by the sensor that saw each point.
        args.color = "sensor" if args.rig is not None or is_rig_folder(args.file) else "range"
    if args.output is None and not args.rerun:
        raise CommandError("give -o/--output (a PNG, or a GIF with --gif), or --rerun to show the frames in Rerun")
    frames_wanted = frame_range(args.frames)
    first = frames_wanted.start if frames_wanted.start is not None and frames_wanted.start >= 0 else 0
    if args.rerun:
        with open_file(args.file, args.config, args.rig, filter_points=False) as source:
            from .._rerun import view as rerun_view

            count = rerun_view(selected(source, frames_wanted), args.output, color=args.color)
            print(f"{count} frames to {args.output or 'the Rerun viewer'}")
            return 0
    suffix = os.path.splitext(args.output)[1].lower()
    if args.gif and suffix != ".gif":
        raise CommandError(f"--gif writes an animated GIF: name the output *.gif, not {args.output}")
    if not args.gif and suffix != ".png":
        hint = " (--gif for an animation)" if suffix == ".gif" else ""
        raise CommandError(f"view writes a PNG picture: name the output *.png, not {args.output}{hint}")
    if args.fps is not None and not args.gif:
        raise CommandError("--fps sets the pace of a --gif animation")
    xlim, ylim = metres(args.xlim, "--xlim"), metres(args.ylim, "--ylim")
    with open_file(args.file, args.config, args.rig, filter_points=False) as source:
        frames = selected(source, frames_wanted)
        if args.gif:
            # The first frame before the file: an empty selection leaves nothing behind.
            frames = itertools.chain([next(frames)], frames)
            count = render_gif(progress(frames, args.quiet), args.output, view=args.view, color=args.color,
                               fps=args.fps, first_position=first, point_size=args.point_size, xlim=xlim,
                               ylim=ylim)
            print(f"{count} frames to {args.output}")
            return 0
        frame = next(frames)
        render(frame, args.output, view=args.view, color=args.color, position=first, point_size=args.point_size,
               xlim=xlim, ylim=ylim)
        print(args.output)
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("view", parents=[common], help="a picture (PNG) or animation (GIF) of frames, or Rerun")
    p.add_argument("--config", help="the sensor configuration (JSON) of a capture (default: the one beside it)")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", help="the picture (.png), the animation (.gif) with --gif; with --rerun an "
                   ".rrd file (default: spawn the viewer)")
    p.add_argument("--view", choices=VIEWS, default="birdseye")
    p.add_argument("--color", choices=tuple(COLORS),
                   help="velocity: blue approaching, grey static, red receding; height: z; sensor: which sensor "
                        "of a rig saw the point (default: sensor with --rig, else range)")
    rig_option(p)
    p.add_argument("--frames", metavar="A:B",
                   help="which frames, as in Python: A included, B excluded, negative from the end (a PNG: the first)")
    p.add_argument("--gif", action="store_true", help="an animated GIF of the frames, at the recording's pace")
    p.add_argument("--rerun", action="store_true", help="the frames in Rerun, on the sensor's time line")
    p.add_argument("--fps", type=float, help="pictures per second of the GIF (default: the recording's own rate)")
    p.add_argument("--point-size", type=float, default=1.0, help="marker area of a point (default 1)")
    p.add_argument("--xlim", metavar="LOW:HIGH", help="bird's-eye extent forward (x), metres, e.g. --xlim=-5:40")
    p.add_argument("--ylim", metavar="LOW:HIGH", help="bird's-eye extent to the left (y), metres, e.g. --ylim=-10:10")
    p.set_defaults(run=run)
