"""What the subcommands share: the one-line error, output checks, frame selection and the
progress line."""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Iterator
from typing import Callable, Optional, TextIO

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


class Progress:
    """The progress line of a long-running subcommand on stderr: on a terminal rewritten in place at
    every update, otherwise (a log file, a pipe) printed as a line of its own every `interval_s`
    seconds; nothing with -q. Use it as a context manager so the terminal line is ended."""

    def __init__(
        self,
        quiet: bool,
        interval_s: float = 5.0,
        stream: Optional[TextIO] = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._stream = sys.stderr if stream is None else stream
        self._quiet = quiet
        self._tty = not quiet and self._stream.isatty()
        self._interval_s = interval_s
        self._clock = clock
        self._last = clock()
        self._shown = False

    @property
    def terminal(self) -> bool:
        """True when updates go to a terminal (and so cost a write each)."""
        return self._tty

    def due(self) -> bool:
        """Whether an update now would be shown; callers skip building the line otherwise."""
        return self._tty or (not self._quiet and self._clock() - self._last >= self._interval_s)

    def update(self, line: str) -> None:
        if not self.due():
            return
        self._last = self._clock()
        self._shown = True
        if self._tty:
            print(f"\r{line}   ", end="", file=self._stream, flush=True)
        else:
            print(line, file=self._stream, flush=True)

    def close(self) -> None:
        if self._tty and self._shown:
            print(file=self._stream, flush=True)
            self._shown = False

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def progress(frames: Iterator[Frame], quiet: bool) -> Iterator[Frame]:
    """The frames, counted on the progress line."""
    with Progress(quiet) as line:
        for count, frame in enumerate(frames, 1):
            if line.due():
                line.update(f"{count} frames")
            yield frame
