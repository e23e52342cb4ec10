"""halvex simulate: a simulated sensor or point stream on the network."""

from __future__ import annotations

import argparse

from .. import _native
from .._endpoint import POINT_STREAM, SENSOR_STREAM, default_endpoint
from ._common import PORT, CommandError, even_integer, integer, number


def run(args: argparse.Namespace) -> int:
    to = default_endpoint(args.points).with_overrides(args.group, args.port)
    if not args.quiet:
        what = "point stream" if args.points else "sensor stream"
        print(f"simulating a {what} to {to.group}:{to.port} via {args.interface}; Ctrl+C ends it", flush=True)
    if args.points:
        stats = _native.simulate_points(
            group=to.group, port=to.port, interface=args.interface, rate=args.rate, frames=args.frames,
            duration=args.duration, loss=args.loss, noise=args.noise, range=args.range, seed=args.seed)
        summary = f"sent {stats['groups_sent']:.0f} groups, lost {stats['lost']:.0f} on purpose"
    else:
        stats = _native.simulate_sensor(
            group=to.group, port=to.port, interface=args.interface, speed=args.speed,
            ramps_per_frame=args.ramps_per_frame, frames=args.frames, duration=args.duration, loss=args.loss,
            duplicates=args.duplicates, garbage=args.garbage, noise=args.noise, seed=args.seed)
        summary = (
            f"sent {stats['frames']:.0f} frames in {stats['datagrams_sent']:.0f} datagrams "
            f"({stats['duplicated']:.0f} duplicates, {stats['garbage']:.0f} garbage), {stats['lost']:.0f} lost"
        )
    print(f"{summary} in {stats['seconds']:.2f} s", flush=True)
    if stats["send_errors"]:
        raise CommandError(f"{stats['send_errors']:.0f} datagrams could not be sent")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("simulate", parents=[common], help="stream a simulated sensor or point stream")
    p.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    p.add_argument("--group",
                   help=f"multicast group (default {SENSOR_STREAM.group}, {POINT_STREAM.group} with --points)")
    p.add_argument("--port", type=PORT, help=f"UDP port (default {SENSOR_STREAM.port})")
    p.add_argument("--interface", default="127.0.0.1", help="outgoing interface (default 127.0.0.1)")
    p.add_argument("--speed", type=number(0.001, 1000, zero=True), default=1.0,
                   help="sensor time per wall time, 0.001 to 1000 (0: unpaced)")
    p.add_argument("--rate", type=number(0, 1e7, above=True), default=7813.0, help="point groups per second (--points)")
    p.add_argument("--ramps-per-frame", type=even_integer(2, 65534), default=6144)
    p.add_argument("--frames", type=integer(0), default=0, help="frames to send (0: no limit)")
    p.add_argument("--duration", type=number(0, above=True, zero=True), default=0.0,
                   help="seconds to send (0: no limit)")
    p.add_argument("--loss", type=float, default=0.0, help="probability that a datagram is lost")
    p.add_argument("--duplicates", type=float, default=0.0, help="probability that a datagram is sent twice")
    p.add_argument("--garbage", type=float, default=0.0, help="probability of a garbage datagram after one")
    p.add_argument("--noise", type=float, default=0.0, help="probability that a point is noise")
    p.add_argument("--range", type=number(0, 1e6, above=True), default=10.0, help="wall distance in metres (--points)")
    p.add_argument("--seed", type=integer(0, 2**32 - 1), default=1)
    p.set_defaults(run=run)
