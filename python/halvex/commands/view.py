"""halvex view: a picture (PNG) or animation (GIF) of frames."""

from __future__ import annotations

import argparse
import itertools

from .._render import COLORS, VIEWS, render, render_gif
from .._sources import open as open_source
from ._common import frame_range, selected


def run(args: argparse.Namespace) -> int:
    with open_source(args.file, config=args.config, filter_points=False) as source:
        frames = selected(source, frame_range(args.frames))
        if args.gif:
            # The first frame before the file: an empty selection leaves nothing behind.
            first = next(frames)
            frames = itertools.chain([first], frames)
            count = render_gif(frames, args.output, view=args.view, color=args.color)
            print(f"{count} frames to {args.output}")
            return 0
        frame = next(frames)
        render(frame, args.output, view=args.view, color=args.color)
        print(args.output)
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("view", parents=[common], help="a picture (PNG) or animation (GIF) of frames")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--view", choices=VIEWS, default="birdseye")
    p.add_argument("--color", choices=tuple(COLORS), default="range")
    p.add_argument("--frames", metavar="A:B",
                   help="which frames, as in Python: A included, B excluded, negative from the end (a PNG: the first)")
    p.add_argument("--gif", action="store_true", help="an animated GIF of the frames")
    p.set_defaults(run=run)
