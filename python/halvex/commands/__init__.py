"""The subcommands of the halvex command, one module each, in the order --help lists them.

Each module has `register(sub, common)`, which adds its parser with `run` as the default."""

from __future__ import annotations

from types import ModuleType

from . import capture, export, info, map, process, record, replay, serve, simulate, view

COMMANDS: tuple[ModuleType, ...] = (info, export, view, map, serve, record, capture, replay, process, simulate)
