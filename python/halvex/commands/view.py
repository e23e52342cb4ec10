"""halvex view: a picture (PNG) or animation (GIF) of frames, or the frames in Rerun."""

from __future__ import annotations

import argparse

from .._render import COLORS, VIEWS, render, render_gif
from .._sources import open as open_source
from ._common import CommandError, frame_range, selected


def run(args: argparse.Namespace) -> int:
    if args.output is None and not args.rerun:
        raise CommandError("give -o/--output (a PNG, or a GIF with --gif), or --rerun to show the frames in Rerun")
    with open_source(args.file, config=args.config, filter_points=False) as source:
        frames = selected(source, frame_range(args.frames))
        if args.rerun:
            from .._rerun import view as rerun_view

            count = rerun_view(frames, args.output, color=args.color)
            print(f"{count} frames to {args.output or 'the Rerun viewer'}")
            return 0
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


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("view", parents=[common], help="a picture (PNG) or animation (GIF) of frames, or Rerun")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", help="the PNG or GIF; with --rerun an .rrd file (default: spawn the viewer)")
    p.add_argument("--view", choices=VIEWS, default="birdseye")
    p.add_argument("--color", choices=tuple(COLORS), default="range")
    p.add_argument("--frames", metavar="A:B", help="which frames (the first of them for a PNG)")
    p.add_argument("--gif", action="store_true", help="an animated GIF of the frames")
    p.add_argument("--rerun", action="store_true", help="the frames in Rerun, on the sensor's time line")
    p.set_defaults(run=run)
