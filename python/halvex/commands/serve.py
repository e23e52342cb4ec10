"""halvex serve: frames live to Foxglove (WebSocket) or Rerun's web viewer."""

from __future__ import annotations

import argparse
import signal
import threading
from typing import Any

from .._render import COLORS
from .._ros import POINTS_TOPIC
from .._serve import RERUN_GRPC_PORT, serve
from .._sources import open as open_source
from ._common import CommandError


def _stop_on_signals(stop: threading.Event) -> dict[int, Any]:
    """SIGTERM, and SIGINT unless it was ignored when started (a background job),
    end serving cleanly."""
    previous: dict[int, Any] = {}
    for signum in (signal.SIGINT, signal.SIGTERM):
        if signum == signal.SIGINT and signal.getsignal(signum) == signal.SIG_IGN:
            continue
        previous[signum] = signal.signal(signum, lambda *_: stop.set())
    return previous


def run(args: argparse.Namespace) -> int:
    if args.rerun and args.mcap:
        raise CommandError("--mcap writes the Foxglove channel; it does not go with --rerun")
    if args.rig is not None:
        if any(v is not None for v in (args.group, args.udp_port, args.interface, args.ramps_per_frame,
                                       args.config)) or args.points:
            raise CommandError("--rig takes each sensor's stream from the rig file: not with --config, --group, "
                               "--udp-port, --interface, --points or --ramps-per-frame")
        source: Any = args.file
    elif args.file is None:
        source = open_source(group=args.group, port=args.udp_port, interface=args.interface, points=args.points,
                                  peaks_per_frame=args.ramps_per_frame, filter_points=False)
    else:
        if any(v is not None for v in (args.group, args.udp_port, args.interface, args.ramps_per_frame)) or args.points:
            if not args.file.endswith(".json"):
                raise CommandError("--group/--udp-port/--interface/--points/--ramps-per-frame are for live streams, "
                                   f"not for {args.file}")
            source = open_source(args.file, group=args.group, port=args.udp_port, interface=args.interface,
                                 peaks_per_frame=args.ramps_per_frame)
        else:
            source = args.file
    stop = threading.Event()
    previous = _stop_on_signals(stop)

    def started(url: str) -> None:
        if not args.quiet:
            what = "open this page in a browser" if args.rerun else "in Foxglove: Open connection, Foxglove WebSocket"
            print(f"serving frames from {args.file or 'the live stream'} on {url} ({what}); Ctrl+C ends it",
                  flush=True)

    try:
        stats = serve(source, config=args.config, rig=args.rig, host=args.host, port=args.port, speed=args.speed,
                      loop=args.loop, mcap=args.mcap, rerun=args.rerun, grpc_port=args.grpc_port, color=args.color,
                      topic=args.topic, frame_id=args.frame_id, valid_only=args.valid_only, stop=stop,
                      started=started)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    written = f"; {stats.mcap} written" if stats.mcap else ""
    print(f"served {stats.frames} frames in {stats.passes} pass(es){written}", flush=True)
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("serve", parents=[common], help="frames live to Foxglove or Rerun's web viewer")
    p.add_argument("file", nargs="?", metavar="SOURCE",
                   help="a recording, a capture (with --config) or a sensor configuration; none: a live stream")
    p.add_argument("--config", help="the sensor configuration (JSON) for captures")
    p.add_argument("--rig", metavar="RIG.json",
                   help="several sensors as one: merged frames, live (no SOURCE) or from a capture of all their "
                        "streams; a folder from record --rig needs none")
    p.add_argument("--host", default="127.0.0.1", help="address the Foxglove server listens on (default 127.0.0.1)")
    p.add_argument("--port", type=int,
                   help="port to listen on (default 8765; with --rerun the web viewer's, default 9090; 0: any free)")
    p.add_argument("--speed", type=float, default=1.0, help="files: recorded pace times this (0: as fast as possible)")
    p.add_argument("--loop", action="store_true", help="files: from the start again until Ctrl+C")
    p.add_argument("--mcap", metavar="FILE", help="also write the published channel to this MCAP file")
    p.add_argument("--valid-only", action="store_true", help="only valid points")
    p.add_argument("--topic", default=POINTS_TOPIC, help=f"the channel's topic (default {POINTS_TOPIC})")
    p.add_argument("--frame-id", default="halvex", help="the points' frame id (default halvex)")
    p.add_argument("--rerun", action="store_true", help="serve Rerun's web viewer instead of Foxglove")
    p.add_argument("--grpc-port", type=int, default=RERUN_GRPC_PORT,
                   help=f"with --rerun: the port the viewer gets the frames from (default {RERUN_GRPC_PORT})")
    p.add_argument("--color", choices=tuple(COLORS), default="range", help="with --rerun: what colours the points")
    live = p.add_argument_group("live streams (no SOURCE, or a sensor configuration)")
    live.add_argument("--group", help="multicast group")
    live.add_argument("--udp-port", type=int, help="UDP port of the stream")
    live.add_argument("--interface", help="local interface address")
    live.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    live.add_argument("--ramps-per-frame", type=int, help="the sensor's ramps per frame")
    p.set_defaults(run=run)
