"""halvex replay: a capture sent onto the network again."""

from __future__ import annotations

import argparse
import os
import re

from .._capture import replay as replay_capture
from ._common import PORT, CommandError, integer, number


def run(args: argparse.Namespace) -> int:
    if not os.path.isfile(args.file):
        raise CommandError(f"no such capture: {args.file}")
    group, port = args.only if args.only is not None else (None, 0)
    try:
        stats = replay_capture(args.file, args.to, interface=args.interface, speed=args.speed, loop=args.loop,
                               group=group, port=port, ttl=args.ttl, max_gap=args.max_gap)
    except KeyboardInterrupt:
        print("replay stopped")
        return 0
    cut = f"{stats['gaps_cut']:.0f} pause(s) longer than {args.max_gap:g} s cut to it, " if stats["gaps_cut"] else ""
    print(
        f"sent {stats['datagrams']:.0f} datagrams ({stats['bytes'] / 1e6:.1f} MB) in {stats['elapsed_s']:.2f} s, "
        f"{stats['loops']:.0f} pass(es), {stats['send_errors']:.0f} send errors, {cut}"
        f"late by {stats['mean_late_ns'] / 1e6:.3f} ms on average, {stats['max_late_ns'] / 1e6:.3f} ms at most"
    )
    if stats["send_errors"]:
        raise CommandError(f"{stats['send_errors']:.0f} datagrams could not be sent")
    return 0


def only(text: str) -> tuple[str, int]:
    """--only GROUP[:PORT]."""
    match = re.fullmatch(r"([^:]+)(?::([^:]*))?", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"give GROUP[:PORT], not {text!r}")
    return match[1], PORT(match[2]) if match[2] is not None else 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("replay", parents=[common], help="send a capture onto the network again")
    p.add_argument("file", metavar="CAPTURE")
    p.add_argument("--to", required=True, metavar="ADDR:PORT", help="destination (multicast or unicast)")
    p.add_argument("--interface", default="127.0.0.1", help="outgoing interface (default 127.0.0.1)")
    p.add_argument("--speed", type=number(0.001, 1000, zero=True), default=1.0,
                   help="recorded pace times this, 0.001 to 1000 (0: as fast as possible)")
    p.add_argument("--max-gap", type=number(0, 86400, above=True), default=10.0, metavar="SECONDS",
                   help="a longer pause in the capture is cut to this, with a warning (default 10)")
    p.add_argument("--loop", action="store_true", help="from the start again until Ctrl+C")
    p.add_argument("--only", type=only, metavar="GROUP[:PORT]", help="send only the datagrams recorded to this group")
    p.add_argument("--ttl", type=integer(1, 255), default=1, help="multicast time to live (default 1)")
    p.set_defaults(run=run)
