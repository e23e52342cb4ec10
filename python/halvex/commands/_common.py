"""What the subcommands share: the one-line error, output checks and frame selection."""

from __future__ import annotations

import os
import sys
from typing import Iterator, Optional

from .._frame import Frame
from .._sources import Source


class CommandError(Exception):
    """A failure reported as one line, without a traceback."""


def output_directory(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError(f"cannot write {path}: directory {directory} does not exist")
    if not os.access(directory, os.W_OK):
        raise CommandError(f"cannot write {path}: directory {directory} is not writable")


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
