"""halvex capture: a raw stream into pcap files."""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Any

from .._capture import capture as start_capture
from .._endpoint import POINT_STREAM, SENSOR_STREAM, Endpoint, default_endpoint
from .._sources import sensor_config
from ._common import (
    PORT,
    SECONDS,
    Progress,
    UsageError,
    integer,
    number,
    output_directory,
)


def check_address_types(config: str) -> None:
    """A number where an address belongs is a usage mistake, said as one (the library would
    only name the JSON type it expected)."""
    try:
        with open(config, encoding="utf-8") as f:
            multicast = json.load(f).get("receiver", {}).get("multicast", {})
    except (OSError, ValueError, AttributeError):
        return  # reading the configuration says what is wrong with it
    if not isinstance(multicast, dict):
        return
    for key in ("group_addr", "interface_addr", "bind_addr"):
        if key in multicast and not isinstance(multicast[key], str):
            raise UsageError(f"bad sensor configuration {config}: receiver.multicast.{key} must be an "
                             f"address in quotes, not {json.dumps(multicast[key])}")


def stream_endpoint(args: argparse.Namespace) -> Endpoint:
    """Where the stream is received: the flags, else the configuration's, else the defaults."""
    if args.config is None:
        return default_endpoint(args.points).with_overrides(args.group, args.port, args.interface)
    check_address_types(args.config)
    return Endpoint.of_config(sensor_config(args.config, args.group, args.port, args.interface))


def capture_summary(status: dict[str, Any]) -> str:
    return (
        f"captured {status['datagrams']} datagrams ({status['bytes'] / 1e6:.1f} MB) in {status['files']} "
        f"file(s), last {status['current_file']}; {status['sequence_gaps']} sequence gaps, "
        f"{status['duplicates']} duplicates, {status['truncated']} truncated; ended: {status['end_reason']}"
    )


def run(args: argparse.Namespace) -> int:
    output_directory(args.output)
    where = stream_endpoint(args)
    mib = 1 << 20
    cap = start_capture(
        args.output, group=where.group, port=where.port, interface=where.interface, duration=args.duration,
        datagrams=args.datagrams, size=None if args.size is None else int(args.size * mib),
        file_duration=args.file_duration, file_size=None if args.file_size is None else int(args.file_size * mib),
        timestamp_filename=args.timestamp_filename)
    cap.start()
    if not args.quiet:
        print(f"capturing {where} to {args.output}; Ctrl+C ends it", file=sys.stderr, flush=True)
    started = time.monotonic()
    with Progress(args.quiet) as line:
        try:
            try:
                while not cap.wait(0.5):
                    if line.due():
                        status = cap.status()
                        line.update(f"{status['datagrams']} datagrams, {status['bytes'] / 1e6:.1f} MB, "
                                    f"{status['sequence_gaps']} gaps")
            except KeyboardInterrupt:
                pass
        finally:
            cap.stop()  # raises when the capture ended by an error
    status = cap.status()
    print(f"{capture_summary(status)} after {time.monotonic() - started:.1f} s")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("capture", parents=[common], help="capture a raw stream into pcap files")
    p.add_argument("-o", "--output", required=True, help="the capture (.pcap; split files are numbered)")
    p.add_argument("--config", help="sensor configuration (JSON) giving group, port and interface")
    p.add_argument("--group",
                   help=f"multicast group (default {SENSOR_STREAM.group}, {POINT_STREAM.group} with --points)")
    p.add_argument("--port", type=PORT, help=f"UDP port (default {SENSOR_STREAM.port})")
    p.add_argument("--interface", help=f"local interface address (default {SENSOR_STREAM.interface})")
    p.add_argument("--points", action="store_true", help="a point stream's defaults")
    p.add_argument("--duration", type=SECONDS,
                   help="seconds to capture, a part of one counting as one (default: until Ctrl+C)")
    p.add_argument("--datagrams", type=integer(1), help="datagrams to capture")
    p.add_argument("--size", type=number(1, 2**43), help="MiB to capture (at least 1)")
    p.add_argument("--file-duration", type=SECONDS, help="seconds per file")
    p.add_argument("--file-size", type=number(1, 2**43), help="MiB per file (at least 1)")
    p.add_argument("--timestamp-filename", action="store_true", help="the start time in the file name")
    p.set_defaults(run=run)
