"""halvex.render: PNG pictures of the expected size that show the scene (colour
where the points are, blank where there are none), GIFs, and errors."""

import numpy as np
import pytest

import halvex
import halvex_api

matplotlib = pytest.importorskip("matplotlib")
from matplotlib import image as mpimg  # noqa: E402


def frame():
    # A wall at 10 m, 90 degrees wide, with an invalid hole in the middle.
    return halvex.Frame(halvex_api.create_test_frame(frame_index=17, elevations=32, azimuths=180, drop_center=True))


def coloured(pixels):
    """Pixels that are neither white, grey nor black: where data is drawn."""
    rgb = pixels[..., :3]
    return (rgb.max(axis=-1) - rgb.min(axis=-1)) > 0.15


@pytest.mark.parametrize("view", ["birdseye", "range"])
@pytest.mark.parametrize("color", ["range", "velocity", "snr"])
def test_picture_has_the_size_and_is_not_blank(tmp_path, view, color):
    path = tmp_path / f"{view}_{color}.png"
    assert halvex.render(frame(), path, view=view, color=color, size=(640, 480)) == str(path)
    pixels = mpimg.imread(path)
    assert pixels.shape[:2] == (480, 640)
    # the colour bar plus, for range and SNR, the points: a clear share, far from all of it
    share = coloured(pixels).mean()
    assert (0.01 if color == "velocity" else 0.03) < share < 0.8, share


def plot_columns(pixels):
    """Coloured pixels left of the colour bar (which starts where a tall coloured run begins)."""
    heights = pixels.sum(axis=0)
    bar = int(np.nonzero(heights > 0.6 * pixels.shape[0] * 0.6)[0][-1])
    left_of_bar = np.nonzero(heights[:bar] == 0)[0][-1]
    return pixels[:, :left_of_bar]


def test_birdseye_draws_the_wall_as_an_arc(tmp_path):
    path = tmp_path / "b.png"
    halvex.render(frame(), path, size=(800, 800))
    plot = plot_columns(coloured(mpimg.imread(path)))
    rows = np.nonzero(plot.any(axis=1))[0]
    cols = np.nonzero(plot.any(axis=0))[0]
    # a wall 10 m ahead, 90 degrees wide: wider than deep, in the upper half of the picture
    assert rows.size > 20 and cols.size > 2 * rows.size
    assert rows.max() < 500
    assert 0.005 < plot.mean() < 0.2


def test_range_image_shows_the_hole_in_the_middle(tmp_path):
    path = tmp_path / "r.png"
    halvex.render(frame(), path, view="range", color="range", size=(900, 600))
    plot = plot_columns(coloured(mpimg.imread(path)))
    rows = np.nonzero(plot.any(axis=1))[0]
    cols = np.nonzero(plot.any(axis=0))[0]
    middle = plot[(rows.min() + rows.max()) // 2, cols.min():cols.max() + 1]
    width = middle.size
    # the wall is 90 degrees wide, the invalid centre 22.5 of them
    assert middle[: width // 4].mean() > 0.95 and middle[-width // 4:].mean() > 0.95
    assert middle[int(width * 0.4): int(width * 0.6)].mean() == 0
    assert 0.2 < 1 - middle.mean() < 0.3


def test_gif_of_a_run(tmp_path):
    PIL = pytest.importorskip("PIL.Image")
    frames = [halvex_api.create_test_frame(frame_index=i, range=5.0 + i) for i in range(4)]
    path = tmp_path / "run.gif"
    assert halvex.render_gif(frames, path, size=(320, 240), fps=5) == 4
    with PIL.open(path) as gif:
        assert gif.n_frames == 4 and gif.size == (320, 240)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"view": "side"}, ValueError, "unknown view 'side'"),
        ({"color": "intensity"}, ValueError, "unknown colour field 'intensity'"),
        ({"size": (10, 10)}, ValueError, "picture size"),
        ({"path": "nowhere/x.png"}, FileNotFoundError, "nowhere does not exist"),
    ],
)
def test_bad_arguments(tmp_path, kwargs, error, match):
    path = tmp_path / kwargs.pop("path", "x.png")
    with pytest.raises(error, match=match):
        halvex.render(frame(), path, **kwargs)
    assert list(tmp_path.iterdir()) == []
