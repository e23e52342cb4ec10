"""halvex info: what recordings and captures hold."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, Optional

from .. import __version__
from .._rig import MergedFrame, RigSource, is_rig_folder
from .._sources import open as open_source
from ._common import UsageError, capture_config, open_file, rig_option


def file_info(path: str, config: Optional[str] = None) -> dict[str, Any]:
    """Per-file figures: kind, frames, duration, rate, points, valid share, index gaps.

    A live stream is joined mid-frame: that first, partial frame is numbered 0 and the next
    one carries the sensor's own count. This start is reported as such, not as a gap."""
    frames = points = valid = gaps = 0
    joined_mid_frame = False
    first_ns = last_ns = None
    previous: Optional[int] = None
    devices: set[str] = set()
    versions: set[tuple[tuple[str, str], ...]] = set()
    with open_source(path, config=config, filter_points=False) as source:
        kind = source.kind
        for frame in source:
            frames += 1
            points += frame.n_points
            valid += frame.n_valid
            devices.add(frame.device_id)
            versions.add(tuple(sorted(frame.versions.items())))
            t = frame.time_ns
            first_ns = t if first_ns is None else min(first_ns, t)
            last_ns = t if last_ns is None else max(last_ns, t)
            if previous is not None and frame.index != previous + 1:
                if frames == 2 and previous == 0:
                    joined_mid_frame = True
                else:
                    gaps += 1
            previous = frame.index
    return {
        "path": path,
        "kind": kind,
        "bytes": os.path.getsize(path),
        **_span(frames, first_ns, last_ns, points, valid),
        "index_gaps": gaps,
        "joined_mid_frame": joined_mid_frame,
        "devices": sorted(devices),
        "versions": [dict(v) for v in sorted(versions)],
        "halvex_version": __version__,
    }


def rig_info(path: str, rig: Optional[str]) -> dict[str, Any]:
    """Per-file figures of a rig's merged frames: how many, over how long, and per sensor its
    frames, points and the merged frames it was missing from (and which those were first)."""
    frames = points = valid = 0
    first_ns = last_ns = None
    with open_file(path, None, rig, filter_points=False) as source:
        assert isinstance(source, RigSource)
        names = [s.name for s in source.rig.sensors]
        sensors: dict[str, dict[str, Any]] = {
            n: {"frames": 0, "points": 0, "valid_points": 0, "missing": 0, "missing_from": []} for n in names}
        for frame in source:
            assert isinstance(frame, MergedFrame)
            frames += 1
            points += frame.n_points
            valid += frame.n_valid
            first_ns = frame.time_ns if first_ns is None else min(first_ns, frame.time_ns)
            last_ns = frame.time_ns if last_ns is None else max(last_ns, frame.time_ns)
            for i, member in frame.frames.items():
                row = sensors[names[i]]
                row["frames"] += 1
                row["points"] += member.n_points
                row["valid_points"] += member.n_valid
            for i in frame.missing:
                row = sensors[names[i]]
                row["missing"] += 1
                if len(row["missing_from"]) < MISSING_LISTED:
                    row["missing_from"].append(frame.index)
        for name, counts in source.sensor_counts.items():
            sensors[name]["late"] = counts["late"]
        kind = "rig " + ("capture" if os.path.isfile(path) else "recording")
        window_ms = source.window_ns / 1e6
    return {
        "path": path,
        "kind": kind,
        **_span(frames, first_ns, last_ns, points, valid),
        "window_ms": window_ms,
        "sensors": sensors,
        "halvex_version": __version__,
    }


def _span(frames: int, first_ns: Optional[int], last_ns: Optional[int], points: int, valid: int) -> dict[str, Any]:
    """The figures a single file and a rig share: frames over how long, at what rate, with how
    many points and valid ones (keys in the order the report prints them)."""
    duration = (last_ns - first_ns) / 1e9 if frames > 1 and first_ns is not None and last_ns is not None else 0.0
    return {
        "frames": frames,
        "duration_s": duration,
        "frame_rate_hz": (frames - 1) / duration if duration > 0 else 0.0,
        "points": points,
        "valid_points": valid,
        "valid_share": valid / points if points else 0.0,
    }


#: Merged frames listed by position per sensor that was missing from them (the count says the rest).
MISSING_LISTED = 10


def rig_lines(info: dict[str, Any]) -> list[str]:
    lines = [f"{info['path']}: {info['kind']}, {info['frames']} merged frames over {info['duration_s']:.2f} s "
             f"({info['frame_rate_hz']:.1f} Hz, window {info['window_ms']:.1f} ms), {info['points']} points "
             f"({100 * info['valid_share']:.1f}% valid)"]
    for name, row in info["sensors"].items():
        line = f"  {name}: {row['frames']} frames, {row['points']} points"
        if row["missing"]:
            listed = ", ".join(map(str, row["missing_from"])) + (", ..." if row["missing"] > MISSING_LISTED else "")
            line += f", missing from {row['missing']} merged frame{'s' if row['missing'] != 1 else ''} ({listed})"
        else:
            line += ", in every merged frame"
        if row["late"]:
            line += f", {row['late']} frames too late to merge"
        lines.append(line)
    return lines


def _number(x: float) -> Optional[float]:
    return x if math.isfinite(x) else None  # JSON has no NaN: an unknown value is null


def motion_rows(path: str, config: Optional[str] = None) -> list[dict[str, Any]]:
    """Per frame, the sensor's motion estimated from it: velocity, speed, moving share, flags
    (null where a frame tells nothing)."""
    rows = []
    with open_source(path, config=config, filter_points=False, motion=True) as source:
        for frame in source:
            m = frame.motion
            assert m is not None
            rows.append({
                "frame": frame.index,
                "time_ns": m.time_ns,
                "velocity": [_number(c) for c in m.velocity],
                "sigma": [_number(c) for c in m.sigma],
                "speed": _number(m.speed),
                "acceleration": None if m.acceleration is None else list(m.acceleration),
                "moving": m.moving_count,
                "valid": m.valid_count,
                "moving_share": m.moving_share,
                "static": m.static_count,
                "residual_rms": _number(m.residual_rms),
                "degenerate": m.degenerate,
                "reason": m.reason,
            })
    return rows


def motion_line(row: dict[str, Any]) -> str:
    if row["speed"] is None:
        return f"  frame {row['frame']}: velocity unknown: {row['reason']}"
    v = ", ".join(f"{c:.3f}" for c in row["velocity"])
    line = (f"  frame {row['frame']}: velocity ({v}) m/s, speed {row['speed']:.3f} m/s, "
            f"{100 * row['moving_share']:.1f}% moving, residual {row['residual_rms']:.3f} m/s")
    if row["acceleration"] is not None:
        line += ", acceleration (" + ", ".join(f"{c:.2f}" for c in row["acceleration"]) + ") m/s²"
    if row["degenerate"]:
        line += f", DEGENERATE: {row['reason']}"
    return line


def run(args: argparse.Namespace) -> int:
    if args.rig is not None or any(is_rig_folder(p) for p in args.files):
        return run_rig(args)
    infos = [file_info(p, capture_config(p, args.config)) for p in args.files]
    if args.motion:
        for info in infos:
            info["motion"] = motion_rows(info["path"], capture_config(info["path"], args.config))
    total = {
        "files": len(infos),
        "frames": sum(i["frames"] for i in infos),
        "points": sum(i["points"] for i in infos),
        "valid_points": sum(i["valid_points"] for i in infos),
        "duration_s": sum(i["duration_s"] for i in infos),
    }
    if args.json:
        json.dump({"files": infos, "total": total}, sys.stdout, indent=2)
        print()
        return 0
    for i in infos:
        print(
            f"{i['path']}: {i['kind']}, {i['frames']} frames over {i['duration_s']:.2f} s "
            f"({i['frame_rate_hz']:.1f} Hz), {i['points']} points ({100 * i['valid_share']:.1f}% valid), "
            f"{i['index_gaps']} index gaps{', joined the stream mid-frame' if i['joined_mid_frame'] else ''}, "
            f"devices {', '.join(i['devices']) or '-'}, versions "
            + ("; ".join(" ".join(f"{k} {v}" for k, v in sorted(vs.items())) for vs in i["versions"]) or "-")
        )
        for row in i.get("motion", []):
            print(motion_line(row))
    if len(infos) > 1:
        print(f"total: {total['frames']} frames, {total['points']} points in {total['files']} files")
    return 0


def run_rig(args: argparse.Namespace) -> int:
    if args.motion:
        raise UsageError("--motion is per sensor: give one sensor's capture with --config, or its recording")
    if args.config is not None:
        raise UsageError("--config and --rig exclude each other: the rig file holds each sensor's configuration")
    infos = [rig_info(p, args.rig) for p in args.files]
    if args.json:
        json.dump({"files": infos}, sys.stdout, indent=2)
        print()
        return 0
    for info in infos:
        print("\n".join(rig_lines(info)))
    return 0


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser], common: argparse.ArgumentParser) -> None:
    p = sub.add_parser("info", parents=[common], help="what recordings and captures hold")
    p.add_argument("--config", help="the sensor configuration (JSON) of a capture (default: the one beside it)")
    p.add_argument("files", nargs="+", metavar="FILE")
    rig_option(p)
    p.add_argument("--json", action="store_true", help="machine-readable output")
    p.add_argument("--motion", action="store_true",
                   help="per frame, the sensor's motion estimated from it: velocity (m/s, sensor axes x forward, "
                        "y left, z up; radial velocity negative = approaching), speed, moving share, flags")
    p.set_defaults(run=run)
