"""Frames in Rerun: the valid points coloured as ``halvex view`` colours them, their
velocity, SNR, range and time attached per point, on the sensor's time line. Into
an ``.rrd`` file, a spawned viewer, or Rerun's web viewer served from this machine
(its assets come with the rerun-sdk wheel, so it works offline). Merged frames of a rig
also carry each point's sensor and each sensor's pose (``Transform3D`` under
``halvex/rig/NAME``)."""

from __future__ import annotations

import contextlib
import os
import socket
import urllib.parse
from collections.abc import Iterable
from typing import Any, Optional

import numpy as np

from ._extras import need
from ._frame import Frame
from ._render import COLORS, _norm, _sensor_colours, colormap

APPLICATION = "halvex"
ENTITY = "halvex/points"
#: Where a rig's sensors hang, each with its pose on the vehicle (Transform3D).
RIG_ENTITY = "halvex/rig"
#: Time lines: the sensor's clock and the frame index.
SENSOR_TIMELINE = "sensor"
FRAME_TIMELINE = "frame"
POINT_RADIUS_UI = 2.0


def _rerun(purpose: str) -> Any:
    return need("rerun", "rerun", purpose)


class Logger:
    """Logs frames into one Rerun recording stream."""

    def __init__(self, recording: Any, color: str) -> None:
        if color not in COLORS or color == "moving":
            known = ", ".join(c for c in COLORS if c != "moving")
            raise ValueError(f"unknown colour field {color!r} for Rerun; known: {known}")
        self.rr = _rerun("showing frames in Rerun")
        self.recording = recording
        self.color = color
        self.cmap = colormap(color)
        self.poses_logged = False

    def log(self, frame: Frame) -> None:
        rr = self.rr
        points = frame.to_numpy(valid_only=True)
        rig = getattr(frame, "rig", None)
        if self.color == "sensor":
            if rig is None:
                raise ValueError("colour by sensor: only merged frames of a rig (halvex.open(..., rig=...)) have one")
            cmap, norm = _sensor_colours(len(rig.sensors))
            colors = cmap(norm(points["sensor"]), bytes=True)[:, :3]
        else:
            values = points[COLORS[self.color][0]]
            colors = self.cmap(_norm(self.color, values)(values), bytes=True)[:, :3]
        if rig is not None and not self.poses_logged:
            self._log_poses(rig)
        xyz = np.stack([points["x"], points["y"], points["z"]], axis=1)
        self.recording.set_time(SENSOR_TIMELINE, timestamp=np.datetime64(frame.time_ns, "ns"))
        self.recording.set_time(FRAME_TIMELINE, sequence=frame.index)
        # "sensor" names the time line already.
        extra = {"sensor_index": np.ascontiguousarray(points["sensor"])} if rig is not None else {}
        self.recording.log(
            ENTITY,
            rr.Points3D(xyz, colors=colors, radii=rr.Radius.ui_points(POINT_RADIUS_UI)),
            rr.AnyValues(
                velocity=np.ascontiguousarray(points["velocity"]),
                snr=np.ascontiguousarray(points["snr"]),
                range=np.ascontiguousarray(points["range"]),
                t=np.ascontiguousarray(points["t"]),
                **extra,
            ),
        )

    def _log_poses(self, rig: Any) -> None:
        """Each sensor's pose on the vehicle, once and for all time: ``halvex/rig/NAME`` is the
        sensor's frame within the vehicle's (the points' own)."""
        rr = self.rr
        for sensor in rig.sensors:
            w, x, y, z = (float(c) for c in sensor.quaternion)
            self.recording.log(
                f"{RIG_ENTITY}/{rr.escape_entity_path_part(sensor.name)}",
                rr.Transform3D(translation=[float(c) for c in sensor.translation],
                               quaternion=rr.Quaternion(xyzw=[x, y, z, w])),
                static=True,
            )
        self.poses_logged = True


def _stream() -> Any:
    rr = _rerun("showing frames in Rerun")
    recording = rr.RecordingStream(APPLICATION)
    if not recording.is_enabled():
        raise OSError("Rerun is turned off in this environment (RERUN=off)")
    return recording


def view(frames: Iterable[Frame], output: Optional[str] = None, color: str = "range") -> int:
    """Log frames into a new Rerun viewer (``output`` None) or an ``.rrd`` file that
    appears under its name only when complete; returns the number of frames."""
    if output is not None:
        directory = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(directory):
            raise FileNotFoundError(f"cannot write {output}: directory {directory} does not exist")
    recording = _stream()
    partial = None
    if output is not None:
        partial = output + ".part"
        recording.save(partial)
    else:
        recording.spawn()
    logger = Logger(recording, color)
    count = 0
    try:
        for frame in frames:
            logger.log(frame)
            count += 1
        recording.flush()
        recording.disconnect()
        if partial is not None and output is not None:
            if not os.path.exists(partial):
                raise OSError(f"cannot write {output}: Rerun wrote no file")
            os.replace(partial, output)
    except BaseException:
        recording.disconnect()
        if partial is not None:
            with contextlib.suppress(OSError):
                os.unlink(partial)
        raise
    return count


def _check_free(port: int) -> None:
    if port == 0:
        return
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError as e:
            raise OSError(f"cannot serve Rerun on port {port}: {e.strerror}") from e


class WebViewer:
    """Rerun's web viewer over HTTP on ``web_port`` and the frames over gRPC on
    ``grpc_port``; the viewer page connects to the gRPC server by itself."""

    def __init__(self, web_port: int, grpc_port: int, color: str, host: str = "127.0.0.1") -> None:
        rr = _rerun("serving Rerun's web viewer")
        # Rerun only logs a gRPC port it cannot listen on, and its servers listen on every
        # interface: the port is tried here first, the same way.
        for port in (web_port, grpc_port):
            _check_free(port)
        self.recording = _stream()
        try:
            self.grpc_uri: str = self.recording.serve_grpc(grpc_port=grpc_port)
            rr.serve_web_viewer(web_port=web_port, open_browser=False, connect_to=self.grpc_uri)
        except Exception as e:  # the bindings report a busy port as a plain error
            raise OSError(f"cannot serve Rerun on ports {web_port} (web) and {grpc_port} (gRPC): {e}") from e
        self.url = f"http://{host}:{web_port}/?url={urllib.parse.quote(self.grpc_uri, safe='')}"
        self.logger = Logger(self.recording, color)

    def publish(self, frame: Frame) -> None:
        self.logger.log(frame)

    def close(self, complete: bool) -> None:
        """Ends the gRPC server (the web viewer's HTTP server ends with the process)."""
        self.recording.disconnect()
