"""halvex.render: pictures of frames with matplotlib (Agg, no display needed).

A bird's-eye view (x forward, y left, seen from above) or a range image (rows
= elevation, columns = azimuth), coloured by range, radial velocity (diverging,
zero in the middle), SNR, or moving against static points (from the frame's
motion estimate, whose ego velocity the picture shows), with colour bar or
legend, title and axis units."""

from __future__ import annotations

import datetime
import os
from typing import Any, Iterable, Optional, Union

import numpy as np
import numpy.typing as npt

import halvex_api

from ._frame import Frame

VIEWS = ("birdseye", "range")
COLORS = {
    "range": ("range", "range (m)"),
    "velocity": ("velocity", "radial velocity (m/s)"),
    "snr": ("snr", "SNR (linear)"),
    "moving": ("moving", "moving points"),
}
_ROW_BITS = 12


def _pyplot() -> Any:
    import matplotlib

    # Pictures go to files: no display is needed, whatever backend the user configured.
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _check(path: str, view: str, color: str, size: tuple[int, int]) -> None:
    if view not in VIEWS:
        raise ValueError(f"unknown view {view!r}; known: {', '.join(VIEWS)}")
    if color not in COLORS:
        raise ValueError(f"unknown colour field {color!r}; known: {', '.join(COLORS)}")
    if len(size) != 2 or min(size) < 64 or max(size) > 10000:
        raise ValueError(f"picture size must be two numbers of pixels between 64 and 10000, got {size!r}")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"cannot write {path}: directory {directory} does not exist")


def _norm(color: str, values: npt.NDArray[np.float32]) -> Any:
    from matplotlib import colors

    if values.size == 0:
        return colors.Normalize(0, 1)
    if color == "velocity":
        # Symmetric around zero: approaching and receding points get opposite hues.
        limit = float(np.percentile(np.abs(values), 99)) or 1.0
        return colors.TwoSlopeNorm(vcenter=0.0, vmin=-limit, vmax=limit)
    if color == "snr":
        positive = values[values > 0]
        if positive.size:
            return colors.LogNorm(vmin=float(positive.min()), vmax=float(max(positive.max(), positive.min() * 1.01)))
    low, high = float(np.min(values)), float(np.percentile(values, 99.5))
    if high - low < 1e-3 * max(abs(low), 1.0):
        # One value (a flat wall): a scale of rounding noise would read as detail.
        low, high = low - 0.5, low + 0.5
    return colors.Normalize(vmin=low, vmax=high)


def _title(frame: Frame, view: str) -> str:
    when = datetime.datetime.fromtimestamp(frame.time_ns / 1e9, tz=datetime.timezone.utc)
    name = "bird's-eye view" if view == "birdseye" else "range image"
    return (
        f"frame {frame.index}, {when:%Y-%m-%d %H:%M:%S}.{frame.time_ns % 10**9 // 10**6:03d} UTC\n"
        f"{name}, {frame.n_valid} valid of {frame.n_points} points"
    )


def _moving_values(frame: Frame) -> tuple[npt.NDArray[np.float32], Optional[tuple[float, float]], str]:
    """Per valid point 1.0 if it moves, 0.0 if not; the ego velocity's x and y (None when
    unknown); and a line on the ego motion."""
    from ._motion import motion_of

    motion = motion_of(frame)
    values = motion.moving[frame.valid_mask].astype(np.float32)
    if motion.degenerate:
        return values, None, f"ego velocity unknown: {motion.reason}"
    v = motion.velocity
    return values, (v[0], v[1]), (
        f"ego velocity ({v[0]:.2f}, {v[1]:.2f}, {v[2]:.2f}) m/s, {motion.speed:.2f} m/s; "
        f"{motion.moving_count} of {motion.valid_count} points moving"
    )


def _draw(fig: Any, frame: Frame, view: str, color: str) -> None:
    fig.clear()
    ax = fig.add_subplot(1, 1, 1)
    points = frame.to_numpy(valid_only=True)
    field, label = COLORS[color]
    ego, arrow = "", None
    if color == "moving":
        values, arrow, ego = _moving_values(frame)
    else:
        values = points[field]
    norm = _norm(color, values)
    cmap: Any = "coolwarm" if color == "velocity" else "viridis"
    if color == "moving":
        from matplotlib import colors

        # Static points recede into grey; moving ones stand out in red.
        cmap = colors.ListedColormap(["#b0b0b0", "#d62728"])
        norm = colors.Normalize(vmin=0.0, vmax=1.0)
    if view == "birdseye":
        # x forward (up the picture), y left: the view a driver has from above.
        artist = ax.scatter(-points["y"], points["x"], c=values, s=1.0, cmap=cmap, norm=norm, linewidths=0)
        ax.plot([0], [0], marker="^", color="black", markersize=6, linestyle="none", label="sensor")
        if arrow is not None:
            # The ego velocity as an arrow from the sensor: one second of travel.
            vx, vy = arrow
            ax.annotate("", xy=(-vy, vx), xytext=(0, 0), arrowprops={"arrowstyle": "->", "color": "black", "lw": 1.5})
        ax.set_aspect("equal", adjustable="datalim")
        ax.set_xlabel("y (m, left is positive)")
        ax.set_ylabel("x (m, forward)")
        ticks = ax.get_xticks()
        ax.set_xticks(ticks)
        ax.set_xticklabels([f"{0.0 - t:g}" for t in ticks])
        ax.grid(True, linewidth=0.3, alpha=0.5)
    else:
        rows = (points["point_index"] & ((1 << _ROW_BITS) - 1)).astype(np.int64)
        cols = (points["point_index"] >> _ROW_BITS).astype(np.int64)
        image = np.full((int(rows.max(initial=0)) + 1, int(cols.max(initial=0)) + 1), np.nan, np.float32)
        image[rows, cols] = values
        az = np.degrees(points["azimuth"])
        el = np.degrees(points["elevation"])
        az_lo, az_hi = (float(az.min()), float(az.max())) if az.size else (0.0, 1.0)
        el_lo, el_hi = (float(el.min()), float(el.max())) if el.size else (0.0, 1.0)
        # Image rows and columns follow the indices; the axes show the angles they stand for, with
        # elevation up and azimuth growing to the left (as seen from the sensor).
        up = _increasing(rows, el)
        left = _increasing(cols, az)
        if not up:
            image = image[::-1]
        if left:
            image = image[:, ::-1]
        artist = ax.imshow(
            image,
            origin="lower",
            aspect="auto",
            cmap=cmap,
            norm=norm,
            interpolation="nearest",
            extent=(az_hi, az_lo, el_lo, el_hi),
        )
        ax.set_xlabel("azimuth (deg)")
        ax.set_ylabel("elevation (deg)")
    if color == "moving":
        from matplotlib.patches import Patch

        ax.legend(handles=[Patch(color="#b0b0b0", label="static"), Patch(color="#d62728", label="moving")],
                  loc="upper right", fontsize=8)
        ax.set_title(_title(frame, view) + "\n" + ego, fontsize=10)
        return
    fig.colorbar(artist, ax=ax, label=label)
    ax.set_title(_title(frame, view), fontsize=10)


def _increasing(index: npt.NDArray[np.int64], angle: npt.NDArray[np.float32]) -> bool:
    """Whether the angle grows with the index (True when it cannot be told)."""
    if index.size < 2 or np.ptp(index) == 0 or np.ptp(angle) == 0:
        return True
    return bool(np.corrcoef(index, angle)[0, 1] >= 0)


def _as_frame(frame: Union[Frame, halvex_api.HalvexFrame]) -> Frame:
    return frame if isinstance(frame, Frame) else Frame(frame)


def render(
    frame: Union[Frame, halvex_api.HalvexFrame],
    path: Union[str, "os.PathLike[str]"],
    view: str = "birdseye",
    color: str = "range",
    *,
    size: tuple[int, int] = (1200, 900),
) -> str:
    """Write a PNG picture of one frame.

    Args:
        frame: the frame.
        path: the PNG file; its directory must exist.
        view: ``"birdseye"`` (from above) or ``"range"`` (range image: rows = elevation,
            columns = azimuth).
        color: ``"range"``, ``"velocity"`` (diverging, zero in the middle), ``"snr"`` or
            ``"moving"`` (moving points in red, static in grey, from ``frame.motion`` or a
            fresh :func:`halvex.estimate_motion`; the ego velocity in the title and, from
            above, as an arrow of one second's travel).
        size: width and height in pixels.

    Returns:
        The path written.

    Example:
        >>> halvex.render(frame, "frame.png", view="range", color="velocity")  # doctest: +SKIP
    """
    path = os.fspath(path)
    _check(path, view, color, size)
    plt = _pyplot()
    fig = plt.figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
    try:
        _draw(fig, _as_frame(frame), view, color)
        fig.savefig(path, format="png", dpi=100)
    finally:
        plt.close(fig)
    return path


def render_gif(
    frames: Iterable[Union[Frame, halvex_api.HalvexFrame]],
    path: Union[str, "os.PathLike[str]"],
    view: str = "birdseye",
    color: str = "range",
    *,
    size: tuple[int, int] = (800, 600),
    fps: int = 10,
    max_frames: Optional[int] = None,
) -> int:
    """Write an animated GIF of a run of frames (one picture per frame); returns the
    number of frames drawn. The colour scale is that of each frame."""
    from matplotlib.animation import PillowWriter

    path = os.fspath(path)
    _check(path, view, color, size)
    plt = _pyplot()
    fig = plt.figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
    writer = PillowWriter(fps=fps)
    count = 0
    try:
        with writer.saving(fig, path, dpi=100):
            for frame in frames:
                if max_frames is not None and count >= max_frames:
                    break
                _draw(fig, _as_frame(frame), view, color)
                writer.grab_frame()
                count += 1
    finally:
        plt.close(fig)
    if count == 0:
        if os.path.exists(path):
            os.unlink(path)
        raise ValueError(f"no frame to draw into {path}")
    return count
