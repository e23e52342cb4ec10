"""halvex.Frame: the named point fields agree with halvex_api's own accessors,
the valid mask and integer frame time, and clear errors for unknown fields."""

import numpy as np
import pytest

import halvex
import halvex_api


@pytest.fixture
def raw():
    return halvex_api.create_test_frame(
        timestamp_seconds=1_700_000_000, timestamp_nanoseconds=123_456_789, frame_index=42,
        elevations=8, azimuths=30, range=12.5, drop_center=True,
    )


def test_fields_equal_the_binding_columns(raw):
    frame = halvex.Frame(raw)
    points = frame.to_numpy()
    ext = raw.points_extended()  # x y z radial_vel snr t drop_reason reflectance noise min_ramp_snr point_index
    sph = raw.spherical()
    assert points.dtype == halvex.POINT_DTYPE and points.dtype.itemsize == 56
    for name, column in [("x", ext[:, 0]), ("y", ext[:, 1]), ("z", ext[:, 2]), ("velocity", ext[:, 3]),
                         ("snr", ext[:, 4]), ("t", ext[:, 5]), ("drop_reason", ext[:, 6]),
                         ("reflectance", ext[:, 7]), ("noise_mean", ext[:, 8]), ("min_ramp_snr", ext[:, 9]),
                         ("point_index", ext[:, 10]), ("range", sph[:, 0]), ("azimuth", sph[:, 1]),
                         ("elevation", sph[:, 2])]:
        np.testing.assert_array_equal(points[name].astype(np.float32), column, err_msg=name)
    np.testing.assert_array_equal(points["ring"], points["point_index"] & 0xFFF)
    # t and point_index exactly, not through float32
    assert points["point_index"].max() > 1 << 12
    np.testing.assert_allclose(points["range"], 12.5, rtol=1e-6)


def test_valid_only_mask_and_time(raw):
    frame = halvex.Frame(raw)
    mask = frame.valid_mask
    assert mask.dtype == np.bool_ and mask.shape == (raw.n_points,)
    assert mask.tolist() == raw.valid_mask()
    assert 0 < mask.sum() == frame.n_valid < frame.n_points
    valid = frame.to_numpy(valid_only=True)
    np.testing.assert_array_equal(valid, frame.to_numpy()[mask])
    np.testing.assert_array_equal(valid[["x", "y", "z"]].tolist(), raw.valid_xyz().tolist())
    assert frame.time_ns == 1_700_000_000_123_456_789 and isinstance(frame.time_ns, int)
    assert (frame.index, frame.device_id, len(frame)) == (42, "SIM-001", raw.n_points)
    assert frame.raw is raw


@pytest.mark.parametrize("seconds, nanoseconds", [
    (0, 0),
    (1_700_000_000, 999_999_999),
    (9_223_372_036, 854_775_807),  # the last nanosecond a signed 64-bit number holds
    (10**10, 5),  # beyond it: once a negative time
    (2**62, 1),
])
def test_time_ns_is_exact_for_any_frame_time(seconds, nanoseconds):
    frame = halvex.Frame(halvex_api.create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds))
    assert frame.time_ns == seconds * 10**9 + nanoseconds


def test_field_selection_and_single_fields(raw):
    frame = halvex.Frame(raw)
    xyz = frame.to_numpy(["x", "y", "z"])
    assert xyz.dtype.names == ("x", "y", "z")
    np.testing.assert_array_equal(frame["velocity"], raw.points()[:, 3])
    assert frame.field("range", valid_only=True).shape == (frame.n_valid,)


@pytest.mark.parametrize(
    "call",
    [lambda f: f.to_numpy(["x", "intensity"]), lambda f: f.field("intensity"), lambda f: f["intensity"]],
)
def test_unknown_field_names_itself(raw, call):
    with pytest.raises(KeyError, match=r"'intensity'.*x, y, z"):
        call(halvex.Frame(raw))


def test_empty_frame_and_wrong_type():
    empty = halvex.Frame(halvex_api.HalvexFrame())
    assert empty.to_numpy().shape == (0,) and empty.valid_mask.shape == (0,) and empty.time_ns == 0
    with pytest.raises(TypeError, match="not ndarray"):
        halvex.Frame(np.zeros(3))


def test_version_is_the_distribution_version():
    from importlib.metadata import version

    assert halvex.__version__ == version("halvex_api")


def test_docstring_examples_run():
    import doctest

    from halvex import _frame

    result = doctest.testmod(_frame, extraglobs={"halvex": halvex, "halvex_api": halvex_api})
    assert result.failed == 0 and result.attempted >= 4
