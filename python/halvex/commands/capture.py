"""halvex capture: a raw stream into pcap files."""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Any

from .._capture import capture as start_capture
from ._common import (
    PORT,
    SECONDS,
    CommandError,
    UsageError,
    integer,
    number,
    output_directory,
)


def stream_endpoint(args: argparse.Namespace) -> tuple[str, int, str]:
    """Group, port and interface of the stream: the flags, else the configuration's, else the defaults."""
    group, port, interface = ("224.0.0.1" if args.points else "224.0.0.0"), 5678, "0.0.0.0"
    if args.config is not None:
        try:
            with open(args.config, encoding="utf-8") as f:
                multicast = json.load(f).get("receiver", {}).get("multicast", {})
        except OSError as e:
            raise CommandError(f"cannot read sensor configuration {args.config}: {e.strerror}") from None
        except (ValueError, AttributeError) as e:
            raise CommandError(f"bad sensor configuration {args.config}: {e}") from None
        for key in ("group_addr", "interface_addr", "bind_addr"):
            if key in multicast and not isinstance(multicast[key], str):
                raise UsageError(f"bad sensor configuration {args.config}: receiver.multicast.{key} must be an "
                                 f"address in quotes, not {json.dumps(multicast[key])}")
        group = multicast.get("group_addr", group).split(":")[0]
        interface = multicast.get("interface_addr", interface)
        bind = multicast.get("bind_addr")
        if bind:
            try:
                port = PORT(bind.rsplit(":", 1)[-1])
            except argparse.ArgumentTypeError as e:
                raise UsageError(f"bad sensor configuration {args.config}: receiver.multicast.bind_addr "
                                 f"{bind!r}: port {e}") from None
    return args.group or group, args.port if args.port is not None else port, args.interface or interface


def capture_summary(status: dict[str, Any]) -> str:
    return (
        f"captured {status['datagrams']} datagrams ({status['bytes'] / 1e6:.1f} MB) in {status['files']} "
        f"file(s), last {status['current_file']}; {status['sequence_gaps']} sequence gaps, "
        f"{status['duplicates']} duplicates, {status['truncated']} truncated; ended: {status['end_reason']}"
    )


def run(args: argparse.Namespace) -> int:
    output_directory(args.output)
    group, port, interface = stream_endpoint(args)
    mib = 1 << 20
    cap = start_capture(
        args.output, group=group, port=port, interface=interface, duration=args.duration,
        datagrams=args.datagrams, size=None if args.size is None else int(args.size * mib),
        file_duration=args.file_duration, file_size=None if args.file_size is None else int(args.file_size * mib),
        timestamp_filename=args.timestamp_filename)
    cap.start()
    if not args.quiet:
        print(f"capturing group {group}, port {port}, interface {interface} to {args.output}; Ctrl+C ends it",
              file=sys.stderr, flush=True)
    tty = sys.stderr.isatty() and not args.quiet
    started = last_line = time.monotonic()
    try:
        try:
            while not cap.wait(0.5):
                now = time.monotonic()
                if args.quiet or not (tty or now - last_line >= 5.0):
                    continue
                status = cap.status()
                line = f"{status['datagrams']} datagrams, {status['bytes'] / 1e6:.1f} MB, {status['sequence_gaps']} gaps"
                print(f"\r{line}   " if tty else line, end="" if tty else "\n", file=sys.stderr, flush=True)
                last_line = now
        except KeyboardInterrupt:
            pass
    finally:
        cap.stop()  # raises when the capture ended by an error
        if tty:
            print(file=sys.stderr)
    status = cap.status()
    print(f"{capture_summary(status)} after {time.monotonic() - started:.1f} s")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("capture", parents=[common], help="capture a raw stream into pcap files")
    p.add_argument("-o", "--output", required=True, help="the capture (.pcap; split files are numbered)")
    p.add_argument("--config", help="sensor configuration (JSON) giving group, port and interface")
    p.add_argument("--group", help="multicast group (default 224.0.0.0, 224.0.0.1 with --points)")
    p.add_argument("--port", type=PORT, help="UDP port (default 5678)")
    p.add_argument("--interface", help="local interface address (default 0.0.0.0)")
    p.add_argument("--points", action="store_true", help="a point stream's defaults")
    p.add_argument("--duration", type=SECONDS,
                   help="seconds to capture, a part of one counting as one (default: until Ctrl+C)")
    p.add_argument("--datagrams", type=integer(1), help="datagrams to capture")
    p.add_argument("--size", type=number(1, 2**43), help="MiB to capture (at least 1)")
    p.add_argument("--file-duration", type=SECONDS, help="seconds per file")
    p.add_argument("--file-size", type=number(1, 2**43), help="MiB per file (at least 1)")
    p.add_argument("--timestamp-filename", action="store_true", help="the start time in the file name")
    p.set_defaults(run=run)
