"""The halvex command: inspect, export, view, record, capture, replay and process sensor data.

Every subcommand has --help, exits 0 on success and 1 with a one-line error
otherwise (2 for a usage error), and takes -v/-q for more or less log output.
The subcommands live in `halvex.commands`, one module each."""

from __future__ import annotations

import argparse
import logging
import sys
from collections.abc import Sequence
from typing import Callable, Optional

from . import __version__
from .commands import COMMANDS
from .commands._common import CommandError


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


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    logging.basicConfig(format="halvex: %(levelname)s: %(message)s",
                        level=logging.DEBUG if args.verbose else logging.WARNING if args.quiet else logging.INFO)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except KeyboardInterrupt:
        print("halvex: interrupted", file=sys.stderr)
        return 130
    except (CommandError, OSError, ValueError, KeyError, NotImplementedError, ImportError) as e:
        text = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
        print(f"halvex {args.command}: error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
