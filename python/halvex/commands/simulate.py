"""halvex simulate: a simulated sensor or point stream on the network."""

from __future__ import annotations

import argparse
import json
import math
from typing import Any, Optional

from .. import _native
from .._endpoint import POINT_STREAM, SENSOR_STREAM, default_endpoint
from ._common import PORT, CommandError, even_integer, integer, number, output_directory

#: Seconds after which a moving sensor's drive starts over unless --loop says otherwise.
DEFAULT_LOOP = 4.0

#: Ramps per frame of the simulated sensor unless --ramps-per-frame or a rig's configuration says otherwise.
DEFAULT_RAMPS_PER_FRAME = 6144

#: Milliseconds between the clocks of a rig's sensors unless --clock-offsets gives them.
DEFAULT_CLOCK_STEP_MS = 3.0

#: The scene that drives itself: a street, a left turn and a tunnel, about a minute long.
ROUTE = "route"

TRUTH_HELP = """\
ground truth: --truth FILE writes one JSON object per frame (JSON lines): frame_count
(the sensor's frame counter: a received frame's index), time_ns (the sensor's time of the
frame's first ramp, ns since the epoch), reference_time_ns (= time_ns), section (--scene
route only: "street", "turn" or "tunnel"),
the sensor's velocity, acceleration (its own axes, x forward, y left, z up; m/s, m/s²),
yaw_rate (rad/s), speed, position and yaw (where the drive has taken it), hits (rays
that gave a point), moving (those on moving objects) and objects ([{id, velocity over
ground in sensor axes, points}]). With --truth-points also "points": columns of equal
length per ray that gave a point: point_index (as in the frame's points), moving (0/1),
object (-1: static), noise (0/1: a false detection), radial_velocity (m/s without noise; negative = approaching),
object_radial_velocity (the object's own part of it) and reference_position (sensor
axes at reference_time_ns). --truth-points makes about 1.5 MB per frame. With --rig, one
file for all sensors: each line also has sensor (its name), clock_offset_ns (every time
on the line is on that sensor's clock), mount ({translation, rotation}: its axes into the
vehicle's) and vehicle ({position, yaw, velocity, yaw_rate}); velocity and position are
the sensor's own."""


def vector(text: str) -> tuple[float, float, float]:
    """An argparse type: "x,y,z" as three finite numbers."""
    parts = text.split(",")
    try:
        values = tuple(float(p) for p in parts)
    except ValueError:
        values = ()
    if len(values) != 3 or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"expected three numbers x,y,z, got {text!r}")
    return (values[0], values[1], values[2])


def clock_offsets(text: str) -> list[float]:
    """An argparse type: "ms,ms,...": one clock offset per sensor of the rig, in milliseconds."""
    try:
        values = [float(p) for p in text.split(",")]
    except ValueError:
        values = []
    if not values or not all(math.isfinite(v) and abs(v) <= 3_600_000 for v in values):
        raise argparse.ArgumentTypeError(f"expected milliseconds ms,ms,... (one per sensor), got {text!r}")
    return values


def run_rig(args: argparse.Namespace, loop: Optional[float]) -> int:
    """Each sensor of the rig file on its own group and port, as its configuration receives."""
    if args.points or args.group is not None or args.port is not None:
        raise CommandError("--rig streams each sensor to the group and port of its configuration: "
                           "not with --points, --group or --port")
    try:
        rig = _native.Rig(args.rig)
    except (OSError, ValueError) as e:
        raise CommandError(str(e)) from None
    sensors = rig.sensors
    if args.clock_offsets is None:
        offsets_ms = [DEFAULT_CLOCK_STEP_MS * i for i in range(len(sensors))]
    elif len(args.clock_offsets) != len(sensors):
        raise CommandError(f"--clock-offsets has {len(args.clock_offsets)} values for the "
                           f"{len(sensors)} sensors of {args.rig}")
    else:
        offsets_ms = args.clock_offsets
    endpoints = []
    for sensor in sensors:
        try:
            group, port, _ = _native.config_endpoint(sensor.config)
        except ValueError as e:
            raise CommandError(f"sensor \"{sensor.name}\" of {args.rig}: {e}") from None
        endpoints.append((group, port))
    # The simulator must end frames where each sensor's client does.
    # A configuration that leaves it unset gets the simulator's default.
    ramps = [args.ramps_per_frame or json.loads(_native.config_json(s.config))["dsp"]["peaks_per_frame"]
             or DEFAULT_RAMPS_PER_FRAME for s in sensors]
    if not args.quiet:
        to = ", ".join(f"{s.name} to {g}:{p}" for s, (g, p) in zip(sensors, endpoints))
        print(f"simulating {len(sensors)} sensors of {args.rig} ({to}) via {args.interface}; Ctrl+C ends it",
              flush=True)
    stats = _native.simulate_rig(
        names=[s.name for s in sensors], groups=[g for g, _ in endpoints], ports=[p for _, p in endpoints],
        mounts=[(s.translation, s.quaternion) for s in sensors], ramps_per_frame=ramps,
        clock_offsets_ns=[round(ms * 1e6) for ms in offsets_ms], interface=args.interface, speed=args.speed,
        frames=args.frames, duration=args.duration, loss=args.loss, duplicates=args.duplicates,
        garbage=args.garbage, noise=args.noise, seed=args.seed, scene=args.scene, ego_velocity=args.ego_velocity,
        ego_acceleration=args.ego_acceleration, yaw_rate=args.yaw_rate, velocity_noise=args.velocity_noise,
        loop=loop, truth=args.truth, truth_points=args.truth_points)
    per_sensor = ", ".join(f"{s.name} {n:.0f}" for s, n in zip(sensors, stats["sensor_frames"]))
    summary = (f"sent {stats['frames']:.0f} frames ({per_sensor}) in {stats['datagrams_sent']:.0f} datagrams, "
               f"{stats['lost']:.0f} lost")
    return _report(args, stats, summary)


def run(args: argparse.Namespace) -> int:
    moving = any(args.ego_velocity) or any(args.ego_acceleration) or args.yaw_rate != 0
    route = args.scene == ROUTE
    if route and moving:
        raise CommandError(
            "--scene route drives itself: --ego-velocity, --ego-acceleration and --yaw-rate are not for it")
    if args.points and (moving or args.truth is not None or args.velocity_noise or args.scene != "corridor"):
        raise CommandError(
            "--points streams a fixed wall: the scene, motion and truth options are for the sensor stream")
    if args.truth_points and args.truth is None:
        raise CommandError("--truth-points needs --truth FILE")
    if args.truth is not None:
        output_directory(args.truth)
    if args.clock_offsets is not None and args.rig is None:
        raise CommandError("--clock-offsets needs --rig FILE")
    # A route runs to its end before it starts over (the native default).
    loop = args.loop if args.loop is not None or route else (DEFAULT_LOOP if moving else 0.0)
    if args.rig is not None:
        return run_rig(args, loop)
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
            ramps_per_frame=args.ramps_per_frame or DEFAULT_RAMPS_PER_FRAME, frames=args.frames,
            duration=args.duration, loss=args.loss,
            duplicates=args.duplicates, garbage=args.garbage, noise=args.noise, seed=args.seed,
            scene=args.scene, ego_velocity=args.ego_velocity, ego_acceleration=args.ego_acceleration,
            yaw_rate=args.yaw_rate, velocity_noise=args.velocity_noise, loop=loop, truth=args.truth,
            truth_points=args.truth_points)
        summary = (
            f"sent {stats['frames']:.0f} frames in {stats['datagrams_sent']:.0f} datagrams "
            f"({stats['duplicated']:.0f} duplicates, {stats['garbage']:.0f} garbage), {stats['lost']:.0f} lost"
        )
    return _report(args, stats, summary)


def _report(args: argparse.Namespace, stats: dict[str, Any], summary: str) -> int:
    """Prints what was sent (and where the ground truth went); datagrams that could not be sent
    fail the command."""
    if args.truth is not None:
        summary += f"; ground truth of {stats['truth_frames']:.0f} frames in {args.truth}"
    print(f"{summary} in {stats['seconds']:.2f} s", flush=True)
    if stats["send_errors"]:
        raise CommandError(f"{stats['send_errors']:.0f} datagrams could not be sent")
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser(
        "simulate", parents=[common], help="stream a simulated sensor or point stream", epilog=TRUTH_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--points", action="store_true", help="a point stream instead of the raw sensor stream")
    p.add_argument("--group",
                   help=f"multicast group (default {SENSOR_STREAM.group}, {POINT_STREAM.group} with --points)")
    p.add_argument("--port", type=PORT, help=f"UDP port (default {SENSOR_STREAM.port})")
    p.add_argument("--interface", default="127.0.0.1", help="outgoing interface (default 127.0.0.1)")
    p.add_argument("--speed", type=number(0.001, 1000, zero=True), default=1.0,
                   help="sensor time per wall time, 0.001 to 1000 (0: unpaced)")
    p.add_argument("--rate", type=number(0, 1e7, above=True), default=7813.0, help="point groups per second (--points)")
    p.add_argument("--ramps-per-frame", type=even_integer(2, 65534), default=None,
                   help=f"default {DEFAULT_RAMPS_PER_FRAME}; with --rig each sensor's configuration's")
    p.add_argument("--frames", type=integer(0), default=0, help="frames to send (0: no limit; with --rig per sensor)")
    p.add_argument("--duration", type=number(0, above=True, zero=True), default=0.0,
                   help="seconds to send (0: no limit)")
    p.add_argument("--loss", type=float, default=0.0, help="probability that a datagram is lost")
    p.add_argument("--duplicates", type=float, default=0.0, help="probability that a datagram is sent twice")
    p.add_argument("--garbage", type=float, default=0.0, help="probability of a garbage datagram after one")
    p.add_argument("--noise", type=float, default=0.0, help="probability that a point is noise")
    p.add_argument("--range", type=number(0, 1e6, above=True), default=10.0, help="wall distance in metres (--points)")
    p.add_argument("--seed", type=integer(0, 2**32 - 1), default=1)
    motion = p.add_argument_group("a moving sensor (not with --points)")
    motion.add_argument("--scene", choices=("corridor", "street", "street-lorry", ROUTE), default="corridor",
                        help="corridor (default): three spheres; street: a street with traffic (a third of the "
                             "points move); street-lorry: the same with a lorry alongside (about half); route: "
                             "a 60 s drive that steers itself (a street with traffic, a left turn, a tunnel "
                             "where the speed changes)")
    motion.add_argument("--ego-velocity", type=vector, default=(0.0, 0.0, 0.0), metavar="VX,VY,VZ",
                        help="the sensor's velocity in its own axes (x forward, y left, z up), m/s")
    motion.add_argument("--ego-acceleration", type=vector, default=(0.0, 0.0, 0.0), metavar="AX,AY,AZ",
                        help="its acceleration in its own axes, m/s²")
    motion.add_argument("--yaw-rate", type=number(-100, 100), default=0.0, help="its turn rate, rad/s (positive: left)")
    motion.add_argument("--velocity-noise", type=number(0, 100), default=0.0,
                        help="standard deviation of the radial-velocity noise, m/s")
    motion.add_argument("--loop", type=number(0), default=None, metavar="SECONDS",
                        help=f"the drive starts over every SECONDS (default {DEFAULT_LOOP:g} when the sensor "
                             "moves, at its end for the route; 0: never)")
    motion.add_argument("--truth", metavar="FILE", help="write the ground truth to FILE (JSON lines, see below)")
    motion.add_argument("--truth-points", action="store_true", help="with --truth: the truth of every point too")
    rig = p.add_argument_group("several sensors on one vehicle")
    rig.add_argument("--rig", metavar="FILE",
                     help="stream every sensor of a rig file, each to the group and port of its configuration, "
                          "mounted where its pose says on the vehicle the motion options (or the route) drive")
    rig.add_argument("--clock-offsets", type=clock_offsets, metavar="MS,MS,...",
                     help=f"with --rig: each sensor's clock minus true time, ms (default {DEFAULT_CLOCK_STEP_MS:g} "
                          "ms apart: 0, 3, 6, ...)")
    p.set_defaults(run=run)
