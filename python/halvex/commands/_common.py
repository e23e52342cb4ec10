"""What the subcommands share: the one-line error, option types, output checks, frame selection
and the progress line."""

from __future__ import annotations

import argparse
import itertools
import math
import os
import sys
import time
from collections import deque
from collections.abc import Iterator
from typing import Any, Callable, Optional, TextIO

from .._frame import Frame
from .._sources import Source, file_kind

#: The name a configuration has beside the captures of a folder when it is not named after one.
FOLDER_CONFIG = "sensor.json"


class CommandError(Exception):
    """A failure reported as one line, without a traceback."""


class UsageError(CommandError):
    """A bad option value found after parsing (exit status 2, as argparse's own)."""


def integer(low: int, high: Optional[int] = None) -> Callable[[str], int]:
    """An option type: a whole number from `low` to `high` (None: no limit)."""

    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low or (high is not None and value > high):
            bounds = f"from {low} to {high}" if high is not None else f"{low} or more"
            raise argparse.ArgumentTypeError(f"{value} is out of range: give {bounds}")
        return value

    return parse


def even_integer(low: int, high: int) -> Callable[[str], int]:
    within = integer(low, high)

    def parse(text: str) -> int:
        value = within(text)
        if value % 2:
            raise argparse.ArgumentTypeError(f"{value} is odd: give an even number from {low} to {high}")
        return value

    return parse


def number(low: float, high: float = math.inf, *, above: bool = False, zero: bool = False) -> Callable[[str], float]:
    """An option type: a finite number from `low` (excluded when `above`) to `high`; `zero`
    also allows 0 (which then means something of its own, e.g. "no limit")."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if zero and value == 0:
            return 0.0
        ok = math.isfinite(value) and (value > low if above else value >= low) and value <= high
        if not ok:
            bounds = ("above " if above else "from ") + f"{low:g}" + (f" to {high:g}" if math.isfinite(high) else "")
            extra = " (or 0)" if zero else ""
            raise argparse.ArgumentTypeError(f"{text} is out of range: give a finite number {bounds}{extra}")
        return value

    return parse


PORT = integer(1, 65535)
SECONDS = number(0, above=True)


def output_directory(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError(f"cannot write {path}: directory {directory} does not exist")
    if not os.access(directory, os.W_OK):
        raise CommandError(f"cannot write {path}: directory {directory} is not writable")


def config_beside(capture: str) -> str:
    """Where `record --capture` puts the sensor configuration of a capture: its name, .json."""
    return os.path.splitext(capture)[0] + ".json"


def capture_config(path: str, config: Optional[str]) -> Optional[str]:
    """The sensor configuration to read a file with: --config, else for a capture the one
    beside it (named after it, or the folder's sensor.json); recordings need none."""
    if config is not None or file_kind(path) != "capture":
        return config
    candidates = (config_beside(path), os.path.join(os.path.dirname(path), FOLDER_CONFIG))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return candidate
    raise CommandError(
        f"{path} is a raw capture: reading it needs the sensor configuration, given with --config FILE.json "
        f"(none beside it: {' or '.join(candidates)})"
    )


def open_file(path: str, config: Optional[str], rig: Optional[str], **options: Any) -> Source:
    """A recording or capture as the subcommands read it: with ``--rig`` (or a folder of
    per-sensor recordings, which carries its rig file) the merged frames of several sensors."""
    from .._rig import is_rig_folder
    from .._sources import open as open_source

    if rig is not None or is_rig_folder(path):
        if config is not None:
            raise UsageError("--config and --rig exclude each other: the rig file holds each sensor's configuration")
        return open_source(path, rig=rig, **options)
    return open_source(path, config=capture_config(path, config), **options)


def rig_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--rig", metavar="RIG.json",
                   help="several sensors as one: merged frames in the vehicle's axes (FILE a capture of all their "
                        "streams or a folder from record --rig, which carries its own rig file)")


def make_directory(path: str) -> None:
    """An output folder, made with its parents when missing."""
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise CommandError(f"cannot make the output directory {path}: {e.strerror}") from None
    if not os.access(path, os.W_OK):
        raise CommandError(f"cannot write into {path}: the directory is not writable")


def frame_range(text: Optional[str]) -> slice:
    """--frames A:B as a Python slice: A included, B excluded, either may be left out, a
    negative one counts from the end."""
    if text is None:
        return slice(None)
    try:
        parts = [int(p) if p.strip() else None for p in text.split(":")]
    except ValueError:
        raise CommandError(f"--frames takes A:B (frame positions), not {text!r}") from None
    if len(parts) != 2:
        raise CommandError(f"--frames takes A:B (frame positions), not {text!r}")
    return slice(parts[0], parts[1])


def _sliced(frames: Iterator[Frame], start: Optional[int], stop: Optional[int]) -> Iterator[Frame]:
    """frames[start:stop] without holding more frames than a negative bound asks for."""
    if start is None or start >= 0:
        if stop is None or stop >= 0:
            yield from itertools.islice(frames, start, stop)
            return
        held: deque[Frame] = deque()
        for frame in itertools.islice(frames, start, None):
            held.append(frame)
            if len(held) > -stop:
                yield held.popleft()
        return
    tail: deque[Frame] = deque(maxlen=-start)
    count = 0
    for frame in frames:
        tail.append(frame)
        count += 1
    end = count if stop is None else stop if stop >= 0 else count + stop
    for position, frame in zip(range(count - len(tail), count), tail):
        if position < end:
            yield frame


def selected(source: Source, frames: slice, what: str = "--frames") -> Iterator[Frame]:
    """The frames of `source` at the positions `frames`; an empty selection is an error
    naming the file and how many frames it has."""
    seen = 0

    def counted() -> Iterator[Frame]:
        nonlocal seen
        for frame in source:
            seen += 1
            yield frame

    given = 0
    for frame in _sliced(counted(), frames.start, frames.stop):
        given += 1
        yield frame
    if given == 0:
        for _ in counted():
            pass
        if frames.start is None and frames.stop is None:
            raise CommandError(f"no frame in {source.description}")
        bounds = f"{'' if frames.start is None else frames.start}:{'' if frames.stop is None else frames.stop}"
        raise CommandError(f"no frame in {source.description} at {what} {bounds} (it has {seen} frames)")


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
