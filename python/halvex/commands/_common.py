"""What the subcommands share: the one-line error, output checks and frame selection."""

from __future__ import annotations

import os
import sys
from typing import Iterator, Optional

from .._frame import Frame
from .._sources import Source, file_kind

#: The name a configuration has beside the captures of a folder when it is not named after one.
FOLDER_CONFIG = "sensor.json"


class CommandError(Exception):
    """A failure reported as one line, without a traceback."""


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


def make_directory(path: str) -> None:
    """An output folder, made with its parents when missing."""
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise CommandError(f"cannot make the output directory {path}: {e.strerror}") from None
    if not os.access(path, os.W_OK):
        raise CommandError(f"cannot write into {path}: the directory is not writable")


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
