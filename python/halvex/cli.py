"""The halvex command: inspect, export, view, record, capture, replay and process sensor data.

Every subcommand has --help, exits 0 on success and 1 with a one-line error
otherwise (2 for a usage error), and takes -v/-q for more or less log output.
The subcommands live in `halvex.commands`, one module each."""

from __future__ import annotations

import argparse
import logging
import signal
import sys
from types import FrameType
from typing import Callable, Iterable, Optional, Sequence

from . import __version__
from .commands import COMMANDS
from .commands._common import CommandError, UsageError


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-v", "--verbose", action="store_true", help="more log output (debug)")
    common.add_argument("-q", "--quiet", action="store_true", help="only warnings and errors, no progress")
    parser = argparse.ArgumentParser(prog="halvex", description=__doc__.splitlines()[0] if __doc__ else None,
                                     parents=[common])
    parser.add_argument("--version", action="version", version=f"halvex {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.register(sub, common)
    return parser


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


def main(argv: Optional[Sequence[str]] = None, unblock: Iterable[int] = ()) -> int:
    """Runs the command; `unblock`: stop signals the entry point held back while importing."""
    install_stop_handlers()
    command = "?"
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, set(unblock))
        parser = build_parser()
        args = parser.parse_args(argv)
        command = args.command
        logging.basicConfig(format="halvex: %(levelname)s: %(message)s",
                            level=logging.DEBUG if args.verbose else logging.WARNING if args.quiet else logging.INFO)
        if args.command == "simulate" and args.group is None:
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
        text = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
        print(f"halvex {command}: error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
