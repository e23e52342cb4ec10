"""halvex.capture and halvex.replay: record a sensor's raw stream into pcap files
and send a capture onto the network again."""

from __future__ import annotations

import math
import os
from typing import Optional, Union

from . import _native
from ._endpoint import SENSOR_STREAM, bind_addr

PathLike = Union[str, "os.PathLike[str]"]


def capture(
    output: PathLike,
    *,
    group: str = SENSOR_STREAM.group,
    port: int = SENSOR_STREAM.port,
    interface: str = SENSOR_STREAM.interface,
    duration: Optional[float] = None,
    size: Optional[int] = None,
    datagrams: Optional[int] = None,
    file_duration: Optional[float] = None,
    file_size: Optional[int] = None,
    timestamp_filename: bool = False,
) -> _native.Capture:
    """A capture of a multicast stream (the sensor's raw datagrams, or a point stream)
    into classic pcap files with nanosecond time stamps, readable by tcpdump and
    Wireshark and by :func:`halvex.open` with the sensor's configuration.

    Args:
        output: the file, ending in ``.pcap``; split files are numbered before the
            extension (``run.000.pcap``, ...).
        group, port, interface: the multicast group joined on the local interface
            address, and the UDP port.
        duration, size, datagrams: end the capture after so many seconds (a part of one
            counts as a whole one), bytes
            (at least 1 MiB) or datagrams; None: no limit.
        file_duration, file_size: start a new file after so many (whole) seconds or bytes.
        timestamp_filename: put the start time into the file name.

    Returns:
        The capture, not yet receiving: ``with`` receives until the block ends (or a
        limit is reached) and completes the file; or call ``start()``, ``wait(s)``,
        ``status()`` and ``stop()``.

    Raises:
        ValueError: a bad option (path, limit, address); starting raises OSError when
            the file cannot be created or the group cannot be joined.

    Example:
        >>> with halvex.capture("drive.pcap", group="224.0.0.0", port=5678, duration=60) as c:  # doctest: +SKIP
        ...     c.wait(61)
        >>> print(c.status()["datagrams"])  # doctest: +SKIP
    """

    def whole(seconds: Optional[float], name: str) -> Optional[int]:
        # The capture counts whole seconds: a part of one is rounded up.
        if seconds is None:
            return None
        if not (isinstance(seconds, (int, float)) and math.isfinite(seconds) and seconds > 0):
            raise ValueError(f"{name} must be a finite number of seconds above 0, got {seconds!r}")
        return max(1, math.ceil(seconds))

    return _native.Capture(
        bind_addr(port),
        group,
        interface,
        os.fspath(output),
        timestamp_filename=timestamp_filename,
        duration_per_file=whole(file_duration, "file_duration"),
        size_per_file=file_size,
        max_total_duration=whole(duration, "duration"),
        max_total_size=size,
        max_total_datagrams=datagrams,
    )


def replay(
    path: PathLike,
    destination: str,
    *,
    interface: str = "127.0.0.1",
    speed: float = 1.0,
    loop: bool = False,
    group: Optional[str] = None,
    port: int = 0,
    ttl: int = 1,
    max_gap: float = 10.0,
) -> dict[str, float]:
    """Send the UDP datagrams of a capture to ``destination`` (``"a.b.c.d:port"``,
    multicast or unicast) from the local ``interface`` address, at the recorded pace
    times ``speed`` (0: as fast as possible), to reproduce a problem with a live client.

    Args:
        path: the capture (pcap or pcapng).
        destination: where to send, ``"a.b.c.d:port"``.
        interface: the local address multicast leaves from.
        speed: recorded pace times this (0.001 to 1000); 0 sends as fast as possible.
        loop: start again from the beginning until interrupted.
        group, port: send only the recorded datagrams to this group and port
            (None/0: all).
        ttl: multicast time to live (1 keeps the datagrams on the local network).
        max_gap: a pause in the capture longer than this many seconds is cut to it, with a
            warning (a capture whose clock jumped is not waited out).

    Returns:
        Counters: ``datagrams``, ``bytes``, ``send_errors``, ``loops``, ``gaps_cut``,
        ``max_late_ns``, ``mean_late_ns``, ``elapsed_s``.

    Raises:
        ValueError: a bad option; OSError: the capture cannot be read or the socket
        cannot be opened; KeyboardInterrupt: Ctrl+C stopped it.

    Example:
        >>> halvex.replay("drive.pcap", "224.0.0.0:5678", speed=1.0)  # doctest: +SKIP
    """
    stats: dict[str, float] = _native.replay(
        os.fspath(path), destination, interface, speed, loop, group, port, ttl, max_gap
    )
    return stats
