"""The halvex command: inspect, export, view, record, capture, replay and process sensor data.

Every subcommand has --help, exits 0 on success and 1 with a one-line error
otherwise (2 for a usage error), and takes -v/-q for more or less log output.
The subcommands live in `halvex.commands`, one module each."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import signal
import sys
from collections.abc import Iterable, Sequence
from types import FrameType
from typing import Callable, Optional

import halvex_api

from . import __version__, _native
from .commands import COMMANDS
from .commands._common import CommandError, UsageError

#: The log levels for each verbosity (-q, none, -v, -vv): this package's, and the
#: library's log filter (HALVEX_LOG). A configuration the library cannot read is the
#: command's one-line error, with the whole cause: its own log line would say it twice.
PACKAGE_LOG_LEVELS = {-1: logging.WARNING, 0: logging.INFO, 1: logging.DEBUG, 2: logging.DEBUG}
_QUIET_LIBRARY = "warn,peltra_client::peltra_config=off"
LIBRARY_LOG_FILTERS = {-1: _QUIET_LIBRARY, 0: _QUIET_LIBRARY, 1: "info", 2: "debug"}


def verbosity_options(parser: argparse.ArgumentParser, suffix: str) -> None:
    # Before and after the subcommand the flags land in destinations of their own, added up
    # afterwards: a subparser would otherwise reset what was given before it with its defaults.
    parser.add_argument("-v", "--verbose", action="count", default=0, dest="verbose" + suffix,
                        help="more log output, the library's own included (-vv: debug)")
    parser.add_argument("-q", "--quiet", action="store_true", dest="quiet" + suffix,
                        help="only warnings and errors, no progress")


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    verbosity_options(common, "_after")
    parser = argparse.ArgumentParser(prog="halvex", description=__doc__.splitlines()[0] if __doc__ else None)
    verbosity_options(parser, "")
    parser.add_argument("--version", action="version", version=f"halvex {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.register(sub, common)
    return parser


def init_logging(verbose: int, quiet: bool) -> None:
    """This package's log and the library's on stderr, both filtered by the verbosity; without
    -v/-q an HALVEX_LOG of the user's own keeps its say over the library's log."""
    level = -1 if quiet else min(verbose, 2)
    logging.basicConfig(format="halvex: %(levelname)s: %(message)s", level=PACKAGE_LOG_LEVELS[level])
    if level != 0 or "HALVEX_LOG" not in os.environ:
        os.environ["HALVEX_LOG"] = LIBRARY_LOG_FILTERS[level]
    with contextlib.suppress(RuntimeError):  # already installed by the caller of main()
        halvex_api.init_halvex_logging()
    _native.init_logging()
    logging.getLogger("halvex").debug("the library's log filter: HALVEX_LOG=%s", os.environ["HALVEX_LOG"])


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP: handled where Ctrl+C is, so a command asked to stop ends as
    cleanly (complete files, its summary)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _stop(signum: int, frame: Optional[FrameType]) -> None:
    raise Stopped(signum)


def install_stop_handlers() -> None:
    """Ctrl+C, SIGTERM and SIGHUP stop a command, also when it was started with them
    ignored by a shell's background job (``cmd &``); only a SIGHUP ignored on purpose
    (``nohup``) stays ignored."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _stop)
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        signal.signal(signal.SIGHUP, _stop)


def _interrupt_behind(error: BaseException) -> Optional[KeyboardInterrupt]:
    """The stop signal that caused an error, if one did: a native module's import that a
    Ctrl+C breaks half way fails with ImportError("initialization failed") raised from it."""
    seen: set[int] = set()
    cause: Optional[BaseException] = error
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, KeyboardInterrupt):
            return cause
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return None


def main(argv: Optional[Sequence[str]] = None, unblock: Iterable[int] = ()) -> int:
    """Runs the command; `unblock`: stop signals the entry point held back while importing."""
    install_stop_handlers()
    command = "?"
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, set(unblock))
        parser = build_parser()
        args = parser.parse_args(argv)
        command = args.command
        args.verbose += args.__dict__.pop("verbose_after", 0)
        args.quiet = args.quiet or args.__dict__.pop("quiet_after", False)
        if args.quiet and args.verbose:
            parser.error("-q and -v contradict each other")
        init_logging(args.verbose, args.quiet)
        if args.command == "simulate" and args.group is None and args.rig is None:
            args.group = "224.0.0.1" if args.points else "224.0.0.0"
        run: Callable[[argparse.Namespace], int] = args.run
        return run(args)
    except KeyboardInterrupt as e:
        print("halvex: interrupted", file=sys.stderr)
        return 128 + (e.signum if isinstance(e, Stopped) else signal.SIGINT)
    except UsageError as e:
        print(f"halvex {command}: error: {e}", file=sys.stderr)
        return 2
    except (CommandError, OSError, ValueError, KeyError, NotImplementedError, ImportError) as e:
        interrupt = _interrupt_behind(e)
        if interrupt is not None:
            print("halvex: interrupted", file=sys.stderr)
            return 128 + (interrupt.signum if isinstance(interrupt, Stopped) else signal.SIGINT)
        text = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
        print(f"halvex {command}: error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
