"""halvex replay: a capture sent onto the network again."""

from __future__ import annotations

import argparse
import os
import re

from .._capture import replay as replay_capture
from ._common import CommandError


def run(args: argparse.Namespace) -> int:
    if not os.path.isfile(args.file):
        raise CommandError(f"no such capture: {args.file}")
    group, port = None, 0
    if args.only is not None:
        match = re.fullmatch(r"([^:]+)(?::(\d+))?", args.only)
        if match is None:
            raise CommandError(f"--only takes GROUP[:PORT], not {args.only!r}")
        group, port = match[1], int(match[2] or 0)
    try:
        stats = replay_capture(args.file, args.to, interface=args.interface, speed=args.speed, loop=args.loop,
                               group=group, port=port, ttl=args.ttl)
    except KeyboardInterrupt:
        print("replay stopped by Ctrl+C")
        return 0
    print(
        f"sent {stats['datagrams']:.0f} datagrams ({stats['bytes'] / 1e6:.1f} MB) in {stats['elapsed_s']:.2f} s, "
        f"{stats['loops']:.0f} pass(es), {stats['send_errors']:.0f} send errors, "
        f"late by {stats['mean_late_ns'] / 1e6:.3f} ms on average, {stats['max_late_ns'] / 1e6:.3f} ms at most"
    )
    if stats["send_errors"]:
        raise CommandError(f"{stats['send_errors']:.0f} datagrams could not be sent")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("replay", parents=[common], help="send a capture onto the network again")
    p.add_argument("file", metavar="CAPTURE")
    p.add_argument("--to", required=True, metavar="ADDR:PORT", help="destination (multicast or unicast)")
    p.add_argument("--interface", default="127.0.0.1", help="outgoing interface (default 127.0.0.1)")
    p.add_argument("--speed", type=float, default=1.0, help="recorded pace times this (0: as fast as possible)")
    p.add_argument("--loop", action="store_true", help="from the start again until Ctrl+C")
    p.add_argument("--only", metavar="GROUP[:PORT]", help="send only the datagrams recorded to this group")
    p.add_argument("--ttl", type=int, default=1, help="multicast time to live (default 1)")
    p.set_defaults(run=run)
