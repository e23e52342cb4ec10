"""halvex.render: pictures of frames with matplotlib (Agg, no display needed).

A bird's-eye view (x forward, y left, seen from above, with range rings and the
sensor marked) or a range image (rows = elevation, columns = azimuth), coloured
by range, radial velocity (blue approaching, grey static, red receding), SNR,
height, reflectance, or moving against static points (from the frame's motion
estimate, whose ego velocity the picture shows), with colour bar or legend, title
and axis units. GIFs play at the recording's own pace unless a rate is given."""

from __future__ import annotations

import datetime
import os
from collections.abc import Iterable
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

import halvex_api

from ._files import written_atomically
from ._frame import ROW_BITS, Frame, image_of

VIEWS = ("birdseye", "range")
COLORS = {
    "range": ("range", "range (m)"),
    "velocity": ("velocity", "radial velocity (m/s): < 0 approaching, > 0 receding"),
    "snr": ("snr", "SNR (linear)"),
    "height": ("z", "height z (m, up)"),
    "reflectance": ("reflectance", "reflectance (relative)"),
    "moving": ("moving", "moving points"),
    "sensor": ("sensor", "sensor of the rig"),
}
#: Colour scales drawn on a log scale: both span orders of magnitude.
_LOG_COLORS = ("snr", "reflectance")
#: The frame rate of a GIF whose frames carry no usable times.
DEFAULT_FPS = 10.0


def _pyplot() -> Any:
    import matplotlib

    # Pictures go to files: no display is needed, whatever backend the user configured.
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _velocity_colormap() -> Any:
    # Static points are the bulk of a scene: a mid grey keeps them visible on white,
    # where the white centre of the usual diverging maps would hide them.
    from matplotlib.colors import LinearSegmentedColormap

    return LinearSegmentedColormap.from_list("approaching_static_receding", ["#1f4fd8", "#8c8c8c", "#d62718"])


def _limits(name: str, value: Optional[tuple[float, float]]) -> None:
    if value is None:
        return
    if len(value) != 2 or not all(np.isfinite(v) for v in value) or value[0] >= value[1]:
        raise ValueError(f"{name} takes two increasing numbers of metres (low, high), got {value!r}")


def _check(
    path: str,
    view: str,
    color: str,
    size: tuple[int, int],
    suffix: str = ".png",
    point_size: float = 1.0,
    xlim: Optional[tuple[float, float]] = None,
    ylim: Optional[tuple[float, float]] = None,
) -> None:
    if view not in VIEWS:
        raise ValueError(f"unknown view {view!r}; known: {', '.join(VIEWS)}")
    if color not in COLORS:
        raise ValueError(f"unknown colour field {color!r}; known: {', '.join(COLORS)}")
    if len(size) != 2 or min(size) < 64 or max(size) > 10000:
        raise ValueError(f"picture size must be two numbers of pixels between 64 and 10000, got {size!r}")
    if os.path.splitext(path)[1].lower() != suffix:
        kind = "an animated GIF" if suffix == ".gif" else "a PNG picture"
        raise ValueError(f"{path}: {kind} is written to a file ending in {suffix}")
    if not 0 < point_size <= 100:
        raise ValueError(f"point size must be more than 0 and at most 100, got {point_size!r}")
    _limits("xlim", xlim)
    _limits("ylim", ylim)
    if view != "birdseye" and (xlim is not None or ylim is not None):
        raise ValueError("xlim and ylim (metres) apply to the bird's-eye view only")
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
    if color in _LOG_COLORS:
        positive = values[values > 0]
        if positive.size:
            return colors.LogNorm(vmin=float(positive.min()), vmax=float(max(positive.max(), positive.min() * 1.01)))
    low, high = float(np.min(values)), float(np.percentile(values, 99.5))
    if high - low < 1e-3 * max(abs(low), 1.0):
        # One value (a flat wall): a scale of rounding noise would read as detail.
        low, high = low - 0.5, low + 0.5
    return colors.Normalize(vmin=low, vmax=high)


def colormap(color: str) -> Any:
    """The matplotlib colour map of a colour field: blue-grey-red for velocity."""
    from matplotlib import colormaps

    return _velocity_colormap() if color == "velocity" else colormaps["viridis"]


def _title(frame: Frame, view: str, position: Optional[int]) -> str:
    when = datetime.datetime.fromtimestamp(frame.time_ns / 1e9, tz=datetime.timezone.utc)
    name = "bird's-eye view" if view == "birdseye" else "range image"
    # The position is what --frames and source[i] take; the sensor's index is kept beside it.
    which = f"frame {frame.index}" if position is None else f"frame {position} (sensor index {frame.index})"
    names = _sensor_names(frame)
    if names is not None:
        present = getattr(frame, "sensors", ())
        missing = [names[i] for i in range(len(names)) if i not in present]
        which = f"merged frame {frame.index} of {', '.join(names[i] for i in present)}" + (
            f" (missing: {', '.join(missing)})" if missing else "")
    return (
        f"{which}, {when:%Y-%m-%d %H:%M:%S}.{frame.time_ns % 10**9 // 10**6:03d} UTC\n"
        f"{name}, {frame.n_valid} valid of {frame.n_points} points"
    )


def _ring_step(reach: float) -> float:
    """A round distance between range rings: about four of them out to `reach` metres."""
    for step in (1.0, 2.0, 5.0, 10.0, 20.0, 25.0, 50.0, 100.0):
        if reach / step <= 5:
            return step
    return 200.0


def _range_rings(ax: Any, points: npt.NDArray[np.void]) -> None:
    from matplotlib.patches import Circle

    reach = float(np.percentile(np.hypot(points["x"], points["y"]), 99.5)) if len(points) else 10.0
    step = _ring_step(max(reach, 1.0))
    for n in range(1, int(reach // step) + 1):
        radius = n * step
        # An artist, not a patch: the rings must not widen the view beyond the points.
        ax.add_artist(Circle((0, 0), radius, fill=False, color="0.55", linewidth=0.6, linestyle=":", zorder=0))
        ax.annotate(f"{radius:g} m", (radius * 0.7071, radius * 0.7071), color="0.4", fontsize=7, ha="left")


def _birdseye_axes(
    ax: Any, xlim: Optional[tuple[float, float]], ylim: Optional[tuple[float, float]], xlabel: str, ylabel: str
) -> None:
    """The bird's-eye view's axes: equal scale, the user's limits, and the horizontal axis (-y)
    labelled with y's own values."""
    # Limits of the user's are kept as given: the box, not the data range, keeps the aspect.
    ax.set_aspect("equal", adjustable="datalim" if xlim is None and ylim is None else "box")
    if ylim is not None:
        ax.set_xlim(-ylim[1], -ylim[0])
    if xlim is not None:
        ax.set_ylim(*xlim)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ticks = ax.get_xticks()
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{0.0 - t:g}" for t in ticks])
    ax.grid(True, linewidth=0.3, alpha=0.5)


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



def _draw(
    fig: Any,
    frame: Frame,
    view: str,
    color: str,
    *,
    position: Optional[int] = None,
    point_size: float = 1.0,
    xlim: Optional[tuple[float, float]] = None,
    ylim: Optional[tuple[float, float]] = None,
) -> None:
    fig.clear()
    ax = fig.add_subplot(1, 1, 1)
    points = frame.to_numpy(valid_only=True)
    field, label = COLORS[color]
    ego, arrow = "", None
    names = _sensor_names(frame)
    if color == "sensor" and names is None:
        raise ValueError("colour by sensor: only merged frames of a rig (halvex.open(..., rig=...)) have one")
    if color == "moving":
        values, arrow, ego = _moving_values(frame)
    else:
        values = points[field]
    norm = _norm(color, values)
    cmap = colormap(color)
    if color == "moving":
        from matplotlib import colors

        # Static points recede into grey; moving ones stand out in red.
        cmap = colors.ListedColormap(["#b0b0b0", "#d62728"])
        norm = colors.Normalize(vmin=0.0, vmax=1.0)
    if color == "sensor" and names is not None:
        cmap, norm = _sensor_colours(len(names))
    if view == "birdseye" and names is not None:
        # Merged frames: the vehicle's axes, each sensor marked where its pose puts it.
        artist = ax.scatter(-points["y"], points["x"], c=values, s=point_size, cmap=cmap, norm=norm, linewidths=0)
        _range_rings(ax, points)
        ax.plot([0], [0], marker="s", color="black", markersize=6, linestyle="none",
                label="vehicle origin (x forward, y left)")
        poses = _sensor_positions(frame)
        for i, (x, y) in poses.items():
            ax.plot([-y], [x], marker="^", color=cmap(norm(i)) if color == "sensor" else "black", markersize=7,
                    markeredgecolor="black", linestyle="none")
            ax.annotate(names[i], (-y, x), textcoords="offset points", xytext=(4, 4), fontsize=7)
        _birdseye_axes(ax, xlim, ylim, "y (m, vehicle, left is positive)", "x (m, vehicle, forward)")
    elif view == "birdseye":
        # x forward (up the picture), y left: the view a driver has from above. The
        # horizontal axis is -y, labelled with y's own values.
        artist = ax.scatter(-points["y"], points["x"], c=values, s=point_size, cmap=cmap, norm=norm, linewidths=0)
        _range_rings(ax, points)
        ax.plot([0], [0], marker="^", color="black", markersize=7, linestyle="none",
                label="sensor (x forward, y left)")
        if arrow is not None:
            # The ego velocity as an arrow from the sensor: one second of travel.
            vx, vy = arrow
            ax.annotate("", xy=(-vy, vx), xytext=(0, 0), arrowprops={"arrowstyle": "->", "color": "black", "lw": 1.5})
        if color != "moving":
            ax.legend(loc="upper right", fontsize=8, framealpha=0.8)
        _birdseye_axes(ax, xlim, ylim, "y (m, left is positive)", "x (m, forward)")
    else:
        if names is not None:
            raise ValueError("a merged frame has no single range image: render a sensor's own, merged.frames[index]")
        rows = points["ring"].astype(np.int64)
        cols = (points["point_index"] >> ROW_BITS).astype(np.int64)
        image = image_of(points, values)  # the values drawn, which need not be a point field
        if image.size == 0:
            image = np.full((1, 1), np.nan, np.float32)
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
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch

        handles: list[Any] = [Patch(color="#b0b0b0", label="static"), Patch(color="#d62728", label="moving")]
        if view == "birdseye":
            handles.append(Line2D([], [], marker="^", color="black", linestyle="none",
                                  label="sensor (x forward, y left)"))
        ax.legend(handles=handles, loc="upper right", fontsize=8)
        ax.set_title(_title(frame, view, position) + "\n" + ego, fontsize=10)
        return
    if color == "sensor" and names is not None:
        from matplotlib.patches import Patch

        present = set(getattr(frame, "sensors", ()))
        ax.legend(handles=[Patch(color=cmap(norm(i)), label=name + ("" if i in present else " (missing)"))
                           for i, name in enumerate(names)], loc="upper right", fontsize=8)
        ax.set_title(_title(frame, view, position), fontsize=10)
        return
    bar = fig.colorbar(artist, ax=ax, label=label)
    if color == "velocity":
        bar.ax.text(0.5, 1.01, "receding", transform=bar.ax.transAxes, ha="center", va="bottom", fontsize=7)
        bar.ax.text(0.5, -0.01, "approaching", transform=bar.ax.transAxes, ha="center", va="top", fontsize=7)
    ax.set_title(_title(frame, view, position), fontsize=10)


def _sensor_names(frame: Frame) -> Optional[tuple[str, ...]]:
    """The rig's sensor names of a merged frame; None for one sensor's frame."""
    names: Optional[tuple[str, ...]] = getattr(frame, "names", None)
    return names


def _sensor_positions(frame: Frame) -> dict[int, tuple[float, float]]:
    """Where each of the rig's sensors sits, x and y in the vehicle's axes."""
    rig = getattr(frame, "rig", None)
    if rig is None:
        return {}
    return {s.index: (float(s.translation[0]), float(s.translation[1])) for s in rig.sensors}


def _sensor_colours(count: int) -> tuple[Any, Any]:
    """One distinct colour per sensor index."""
    from matplotlib import colormaps, colors

    palette = colormaps["tab10"]
    cmap = colors.ListedColormap([palette(i % palette.N) for i in range(count)])
    return cmap, colors.BoundaryNorm(np.arange(count + 1) - 0.5, count)


def _increasing(index: npt.NDArray[np.int64], angle: npt.NDArray[np.float32]) -> bool:
    """Whether the angle grows with the index (True when it cannot be told)."""
    if index.size < 2 or np.ptp(index) == 0 or np.ptp(angle) == 0:
        return True
    return bool(np.corrcoef(index, angle)[0, 1] >= 0)


def _as_frame(frame: Union[Frame, halvex_api.HalvexFrame]) -> Frame:
    return frame if isinstance(frame, Frame) else Frame(frame)


def render(
    frame: Union[Frame, halvex_api.HalvexFrame],
    path: Union[str, os.PathLike[str]],
    view: str = "birdseye",
    color: str = "range",
    *,
    size: tuple[int, int] = (1200, 900),
    point_size: float = 1.0,
    xlim: Optional[tuple[float, float]] = None,
    ylim: Optional[tuple[float, float]] = None,
    position: Optional[int] = None,
) -> str:
    """Write a PNG picture of one frame.

    Args:
        frame: the frame.
        path: the PNG file (ending in .png); its directory must exist.
        view: ``"birdseye"`` (from above, with range rings) or ``"range"`` (range image:
            rows = elevation, columns = azimuth).
        color: ``"range"``, ``"velocity"`` (blue approaching, grey static, red receding),
            ``"snr"``, ``"height"`` (z), ``"reflectance"`` or ``"moving"`` (moving points in
            red, static in grey, from ``frame.motion`` or a fresh :func:`halvex.estimate_motion`;
            the ego velocity in the title and, from above, as an arrow of one second's travel).
        size: width and height in pixels.
        point_size: marker area of a point in the bird's-eye view (points²).
        xlim, ylim: the bird's-eye view's extent along x (forward) and y (left), metres.
        position: the frame's position in its source, shown in the title beside its index.

    Returns:
        The path written.

    Example:
        >>> halvex.render(frame, "frame.png", view="range", color="velocity")  # doctest: +SKIP
    """
    path = os.fspath(path)
    _check(path, view, color, size, ".png", point_size, xlim, ylim)
    plt = _pyplot()
    fig = plt.figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
    try:
        _draw(fig, _as_frame(frame), view, color, position=position, point_size=point_size, xlim=xlim, ylim=ylim)
        with written_atomically(path) as partial:
            fig.savefig(partial, format="png", dpi=100)
    finally:
        plt.close(fig)
    return path


def _picture(fig: Any) -> Any:
    from PIL import Image

    fig.canvas.draw()
    # A palette picture, as the GIF keeps it: a third of the memory of RGB while the rest is drawn.
    return Image.fromarray(np.asarray(fig.canvas.buffer_rgba())).convert("RGB").quantize(256)


def _durations_ms(times_ns: list[int], fps: Optional[float]) -> list[int]:
    """How long each picture of a GIF shows: 1/fps, else the time to the next frame (the last
    one as long as the mean), so the animation runs at the recording's own pace."""
    if fps is not None:
        return [max(10, round(1000 / fps))] * len(times_ns)
    gaps = [(b - a) / 1e6 for a, b in zip(times_ns, times_ns[1:])]
    usable = [g for g in gaps if g > 0]
    mean = sum(usable) / len(usable) if usable else 1000 / DEFAULT_FPS
    # GIF delays count in hundredths of a second; 20 ms is what viewers honour at least.
    return [max(20, round(g if g > 0 else mean)) for g in [*gaps, mean]]


def render_gif(
    frames: Iterable[Union[Frame, halvex_api.HalvexFrame]],
    path: Union[str, os.PathLike[str]],
    view: str = "birdseye",
    color: str = "range",
    *,
    size: tuple[int, int] = (800, 600),
    fps: Optional[float] = None,
    max_frames: Optional[int] = None,
    point_size: float = 1.0,
    xlim: Optional[tuple[float, float]] = None,
    ylim: Optional[tuple[float, float]] = None,
    first_position: Optional[int] = None,
) -> int:
    """Write an animated GIF of a run of frames (one picture per frame); returns the
    number of frames drawn. It plays at the pace the frames were taken (their times),
    or at ``fps`` pictures per second. The colour scale is that of each frame; the other
    arguments are those of :func:`render`, and ``first_position`` numbers the titles
    from the first frame's position in its source on."""
    from PIL import Image  # noqa: F401 - before any drawing: a missing Pillow is said at once

    path = os.fspath(path)
    _check(path, view, color, size, ".gif", point_size, xlim, ylim)
    if fps is not None and not 0 < fps <= 100:
        raise ValueError(f"fps must be more than 0 and at most 100, got {fps!r}")
    plt = _pyplot()
    fig = plt.figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
    pictures: list[Any] = []
    times: list[int] = []
    try:
        for frame in frames:
            if max_frames is not None and len(pictures) >= max_frames:
                break
            f = _as_frame(frame)
            position = None if first_position is None else first_position + len(pictures)
            _draw(fig, f, view, color, position=position, point_size=point_size, xlim=xlim, ylim=ylim)
            pictures.append(_picture(fig))
            times.append(f.time_ns)
    finally:
        plt.close(fig)
    if not pictures:
        raise ValueError(f"no frame to draw into {path}")
    with written_atomically(path) as partial:
        pictures[0].save(partial, format="GIF", save_all=True, append_images=pictures[1:],
                         duration=_durations_ms(times, fps), loop=0)
    return len(pictures)


# -- maps -------------------------------------------------------------------------------------------

MAP_COLORS = {"height": "z (m), highest in a cell", "density": "points merged"}
_MAP_CELLS = 1000  # cells across the longer side of a map picture


def render_map(
    points: npt.ArrayLike,
    path: Union[str, os.PathLike[str]],
    *,
    counts: Optional[npt.ArrayLike] = None,
    trajectory: Optional[npt.ArrayLike] = None,
    color: str = "height",
    size: Optional[tuple[int, int]] = None,
    title: Optional[str] = None,
) -> str:
    """Write a bird's-eye PNG of a map (points (N, 3) in the map's axes, x right, y up) with the
    trajectory (positions (K, 3)) drawn over it, its start and end marked.

    The points are binned into cells (1000 across the longer side) so that a map of millions of
    points draws as fast as a small one: ``color="height"`` shows each cell's highest point,
    ``"density"`` how many points fell into it (``counts`` of a halvex map: the points each
    voxel merged). ``size`` (pixels) defaults to 1200 wide and as high as the map's shape asks.
    Returns the path written."""
    path = os.fspath(path)
    if color not in MAP_COLORS:
        raise ValueError(f"unknown map colour {color!r}; known: {', '.join(MAP_COLORS)}")
    _check(path, "birdseye", "height", size or (1200, 1000), ".png", 1.0, None, None)
    xyz = np.asarray(points, np.float64).reshape(-1, 3)
    weights = np.ones(len(xyz)) if counts is None else np.asarray(counts, np.float64).reshape(-1)
    if len(weights) != len(xyz):
        raise ValueError(f"counts has {len(weights)} entries for {len(xyz)} points")
    keep = np.isfinite(xyz).all(axis=1)
    xyz, weights = xyz[keep], weights[keep]
    track = None if trajectory is None else np.asarray(trajectory, np.float64).reshape(-1, 3)
    if len(xyz) == 0 and (track is None or len(track) == 0):
        raise ValueError(f"nothing to draw into {path}: the map has no finite point and there is no trajectory")
    extent_of = np.concatenate([xyz[:, :2], track[:, :2] if track is not None else np.zeros((0, 2))])
    low, high = extent_of.min(axis=0) - 1.0, extent_of.max(axis=0) + 1.0
    cell = float(max(high - low)) / _MAP_CELLS
    shape = np.maximum(np.ceil((high - low) / cell).astype(int), 1)
    if size is None:
        # A long street is a wide picture: room for the title, the axes and the colour bar.
        size = (1200, int(np.clip(1000 * (high[1] - low[1]) / (high[0] - low[0]) + 250, 400, 1300)))
    plt = _pyplot()
    from matplotlib import colors

    fig = plt.figure(figsize=(size[0] / 100, size[1] / 100), dpi=100)
    try:
        ax = fig.add_subplot(1, 1, 1)
        if len(xyz):
            ij = np.minimum(((xyz[:, :2] - low) / cell).astype(int), shape - 1)
            flat = ij[:, 1] * shape[0] + ij[:, 0]
            image = np.full(shape[0] * shape[1], np.nan)
            if color == "height":
                order = np.argsort(xyz[:, 2], kind="stable")  # the last write of a cell is its highest point
                image[flat[order]] = xyz[order, 2]
                norm: Any = colors.Normalize(*np.nanpercentile(image, [0.5, 99.5]))
            else:
                sums = np.bincount(flat, weights=weights, minlength=image.size)
                image[sums > 0] = sums[sums > 0]
                norm = colors.LogNorm(vmin=max(float(np.nanmin(image)), 1e-9), vmax=max(float(np.nanmax(image)), 1.0))
            artist = ax.imshow(image.reshape(shape[1], shape[0]), origin="lower", cmap="viridis", norm=norm,
                               interpolation="nearest", extent=(low[0], low[0] + shape[0] * cell,
                                                                low[1], low[1] + shape[1] * cell))
            from mpl_toolkits.axes_grid1 import make_axes_locatable  # type: ignore[import-untyped]

            # A bar as tall as the map, however flat the map is.
            bar_axes = make_axes_locatable(ax).append_axes("right", size="2%", pad=0.1)
            fig.colorbar(artist, cax=bar_axes, label=MAP_COLORS[color])
        if track is not None and len(track):
            ax.plot(track[:, 0], track[:, 1], color="#d62728", linewidth=1.5, label="trajectory")
            ax.plot(*track[0, :2], marker="o", color="#d62728", markersize=6, linestyle="none", label="start")
            ax.plot(*track[-1, :2], marker="s", color="black", markersize=6, linestyle="none", label="end")
            ax.legend(loc="upper right", fontsize=8, framealpha=0.8)
        ax.set_aspect("equal")
        ax.set_xlim(low[0], high[0])
        ax.set_ylim(low[1], high[1])
        ax.set_xlabel("x (m)")
        ax.set_ylabel("y (m)")
        ax.grid(True, linewidth=0.3, alpha=0.5)
        ax.set_title(title or f"map: {len(xyz)} points, bird's-eye view", fontsize=10)
        fig.tight_layout()
        with written_atomically(path) as partial:
            fig.savefig(partial, format="png", dpi=100)
    finally:
        plt.close(fig)
    return path
