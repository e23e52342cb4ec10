"""HalvexFrame: properties, NumPy accessors, texts and the test-frame generator."""
import inspect
import math

import numpy as np
import pytest

import halvex_api
from halvex_api import HalvexFrame, create_default_frame, create_test_frame

DEG = 0.017453292

ACCESSORS = {
    "xyz": 3,
    "xyzv": 4,
    "points": 7,
    "points_extended": 11,
    "spherical": 3,
    "spherical_v": 4,
    "special_test": 5,
}

POINTS_EXTENDED = [
    "x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason",
    "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr", "point_index",
]


@pytest.fixture(scope="module")
def wall():
    return create_test_frame(timestamp_seconds=5, timestamp_nanoseconds=250_000_000, frame_index=7)


@pytest.fixture(scope="module")
def holed():
    return create_test_frame(drop_center=True)


def expected_grid(elevations=32, azimuths=720, rng=10.0):
    """Angles (degrees) and coordinates of the test wall, in float32 like the library."""
    f = np.float32
    el_step = f(45.0) / f(max(elevations - 1, 1))
    az_step = f(90.0) / f(max(azimuths - 1, 1))
    el = np.repeat(np.arange(elevations, dtype=f) * el_step - f(22.5), azimuths)
    az = np.tile(np.arange(azimuths, dtype=f) * az_step - f(45.0), elevations)
    el_r, az_r = el * f(DEG), az * f(DEG)
    x = f(rng) * np.cos(el_r) * np.cos(az_r)
    y = f(rng) * np.cos(el_r) * np.sin(az_r)
    z = f(rng) * np.sin(el_r)
    return el, az, np.stack([x, y, z], axis=1)


def test_empty_frame():
    for frame in (HalvexFrame(), create_default_frame()):
        assert frame.n_points == 0
        assert frame.n_valid_points == 0
        assert frame.frame_index == 0
        assert frame.timestamp == 0.0
        assert frame.device_id == "???-000"
        assert frame.valid_mask() == []
        for name, k in ACCESSORS.items():
            for method in (name, "valid_" + name):
                array = getattr(frame, method)()
                assert array.shape == (0, k), method
                assert array.dtype == np.float32
        assert repr(frame) == "HalvexFrame(frame_index=0, n_points=0, n_valid=0, timestamp=0.000000)"


def test_properties_and_repr(wall):
    assert wall.n_points == 23040
    assert wall.n_valid_points == 23040
    assert wall.frame_index == 7
    assert wall.timestamp == 5.25
    assert wall.device_id == "SIM-001"
    assert repr(create_test_frame(frame_index=7, timestamp_seconds=5)) == (
        "HalvexFrame(frame_index=7, n_points=23040, n_valid=23040, timestamp=5.000000)"
    )
    # Large seconds and negative nanoseconds are combined in double precision.
    frame = create_test_frame(timestamp_seconds=1_700_000_000, timestamp_nanoseconds=-500_000_000, elevations=0)
    assert frame.timestamp == 1_700_000_000 - 0.5
    assert frame.n_points == 0
    assert frame.device_id == "SIM-001"


@pytest.mark.parametrize("name", sorted(ACCESSORS))
@pytest.mark.parametrize("valid", [False, True])
def test_accessor_arrays_are_fresh_owned_float32(wall, name, valid):
    method = getattr(wall, ("valid_" if valid else "") + name)
    first = method()
    assert first.shape == (23040, ACCESSORS[name])
    assert first.dtype == np.float32
    assert first.flags["C_CONTIGUOUS"]
    assert first.flags["OWNDATA"]
    assert first.flags["WRITEABLE"]
    first[:] = -1.0  # a copy: the frame is unchanged
    second = method()
    assert not np.shares_memory(first, second)
    assert not (second == -1.0).all()


def test_column_values(wall):
    _el, _az, xyz = expected_grid()
    # NumPy's vectorised sine/cosine may differ from the C library's by an ulp.
    np.testing.assert_allclose(wall.xyz(), xyz, rtol=1e-6, atol=1e-6)

    points = wall.points_extended()
    np.testing.assert_array_equal(points[:, :3], wall.xyz())
    np.testing.assert_array_equal(wall.xyzv(), points[:, :4])
    np.testing.assert_array_equal(wall.points(), points[:, :7])
    assert (points[:, 3] == 0).all()  # radial_vel
    assert (points[:, 4] == 10).all()  # snr_linear
    k = np.arange(23040)
    np.testing.assert_array_equal(points[:, 5], (16384 * (k // 8)).astype(np.float32))
    assert points[8, 5] == 16384
    assert points[23039, 5] == 47169536
    assert (points[:, 6] == 1).all()  # drop_reason
    assert (points[:, 7] == 0).all()  # calibrated_reflectance
    assert (points[:, 8] == 1).all()  # noise_mean_estimate
    assert (points[:, 9] == 0).all()  # min_ramp_snr
    rows, cols = np.divmod(k, 720)
    np.testing.assert_array_equal(points[:, 10], ((cols << 12) | rows).astype(np.float32))


def test_spherical(wall):
    el, az, _ = expected_grid()
    rad = wall.spherical()
    assert rad.shape == (23040, 3)
    np.testing.assert_allclose(rad[:, 0], 10.0, rtol=1e-6)
    np.testing.assert_allclose(rad[:, 1], az * np.float32(DEG), atol=1e-5)
    np.testing.assert_allclose(rad[:, 2], el * np.float32(DEG), atol=1e-5)
    np.testing.assert_array_equal(wall.spherical(False), rad)
    np.testing.assert_array_equal(wall.spherical(degrees=None), rad)

    deg = wall.spherical(degrees=True)
    np.testing.assert_array_equal(deg[:, 0], rad[:, 0])  # range never converted
    np.testing.assert_array_equal(deg[:, 1:], rad[:, 1:] * np.float32(57.29578))
    assert deg[0, 1] == pytest.approx(-45.0, abs=1e-3)
    assert deg[0, 2] == pytest.approx(-22.5, abs=1e-3)

    sv = wall.spherical_v(degrees=True)
    np.testing.assert_array_equal(sv[:, :3], deg)
    np.testing.assert_array_equal(sv[:, 3], wall.xyzv()[:, 3])


def test_points_at_origin():
    frame = create_test_frame(elevations=2, azimuths=3, range=0.0)
    assert (frame.spherical() == 0).all()
    assert (frame.spherical(degrees=True) == 0).all()


def test_special_test(wall):
    special = wall.special_test()
    assert special[0, 0] == 0 and special[0, 1] == 0
    assert special[0, 2] == pytest.approx(10.0, rel=1e-6)
    assert special[0, 3] == 0 and special[0, 4] == 10
    k = np.arange(23040)
    np.testing.assert_array_equal(special[:, 0], (k % 720).astype(np.float32))  # azimuth index
    np.testing.assert_array_equal(special[:, 1], (k // 720).astype(np.float32))  # elevation index
    np.testing.assert_array_equal(special[:, 2], wall.spherical()[:, 0])


def test_wide_rows_truncate_azimuth_index_to_16_bits():
    frame = create_test_frame(elevations=1, azimuths=65537)
    special = frame.special_test()
    assert special[65535, 0] == 65535
    assert special[65536, 0] == 0


def test_valid_variants(holed):
    mask = holed.valid_mask()
    assert isinstance(mask, list) and len(mask) == 23040
    assert all(isinstance(v, bool) for v in mask)
    el, az, _ = expected_grid()
    centre = (np.abs(el) < 5.625) & (np.abs(az) < 11.25)
    np.testing.assert_array_equal(np.array(mask), ~centre)
    assert holed.n_valid_points == int((~centre).sum()) == len(holed.valid_xyz())
    assert holed.n_valid_points < holed.n_points

    full = holed.points()
    assert (full[centre, 6] == 21).all() and (full[centre, 4] == 0).all()
    assert (full[~centre, 6] == 1).all()
    for name in ACCESSORS:
        everything = getattr(holed, name)()
        valid = getattr(holed, "valid_" + name)()
        np.testing.assert_array_equal(valid, everything[~centre], err_msg=name)
    np.testing.assert_array_equal(holed.valid_spherical(degrees=True), holed.spherical(degrees=True)[~centre])
    np.testing.assert_array_equal(holed.valid_spherical_v(True), holed.spherical_v(True)[~centre])


def test_columns():
    assert HalvexFrame.xyz_columns() == ["x", "y", "z"]
    assert HalvexFrame.xyzv_columns() == ["x", "y", "z", "radial_vel"]
    assert HalvexFrame.points_columns() == POINTS_EXTENDED[:7]
    assert HalvexFrame.points_extended_columns() == POINTS_EXTENDED
    assert HalvexFrame.spherical_columns() == ["range", "azimuth", "elevation"]
    assert HalvexFrame.spherical_v_columns() == ["range", "azimuth", "elevation", "radial_vel"]
    assert HalvexFrame.special_test_columns() == ["azimuth_idx", "elevation_idx", "range", "radial_vel", "snr_linear"]
    columns = HalvexFrame().xyz_columns()
    columns.append("w")  # a new list each time
    assert HalvexFrame.xyz_columns() == ["x", "y", "z"]


def test_describe(capfd, wall):
    assert HalvexFrame().describe() is None
    out = capfd.readouterr().out
    assert out.splitlines() == [
        "Frame 0:",
        "  Device: ???-000",
        "  Points: 0",
        "  Timestamp: 0.000000000",
        "  Proto version: 0.0.0 (Unknown)",
        "  API version: 0.0.0 (Unknown)",
        "  Firmware version: 0.0.0 (Unknown)",
        "  HDL version: 0.0.0 (Unknown)",
        "  Sample points:",
    ]
    print("before", flush=False)
    wall.describe()
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == "before"
    assert lines[1:6] == [
        "Frame 7:",
        "  Device: SIM-001",
        "  Points: 23040",
        "  Timestamp: 5.250000000",
        "  Proto version: 0.2.2 (Proto)",
    ]
    assert lines[6] == "  API version: 0.7.1 (API)"
    assert lines[10] == "    Point 0: 0 (6.533, -6.533, -3.827), SNR: 10.00, Radial vel: 0.00"
    assert len(lines) == 1 + 9 + 5


def test_test_frame_shapes_and_arguments():
    one = create_test_frame(elevations=1, azimuths=1)
    assert one.n_points == 1
    assert one.spherical(degrees=True)[0, 1:] == pytest.approx([-45.0, -22.5], abs=1e-4)
    assert create_test_frame(elevations=0).n_points == 0
    assert create_test_frame(elevations=3, azimuths=4, range=2.5).spherical()[:, 0] == pytest.approx([2.5] * 12)
    frame = create_test_frame(timestamp_seconds=None, frame_index=None, drop_center=None)
    assert frame.n_points == 23040 and frame.n_valid_points == 23040
    # Nanoseconds are not range-checked.
    assert create_test_frame(timestamp_nanoseconds=2_000_000_000, elevations=0).timestamp == 2.0


def test_too_many_rows():
    with pytest.raises(ValueError, match=r"^Elevation must be less than 4096$"):
        create_test_frame(elevations=4097, azimuths=1)
    assert create_test_frame(elevations=4096, azimuths=1).n_points == 4096


@pytest.mark.parametrize(
    "kwargs",
    [
        {"elevations": -1},
        {"azimuths": "many"},
        {"frame_index": 2**32},
        {"timestamp_nanoseconds": 2**31},
        {"range": "far"},
        {"timestamp_seconds": 1.5},
    ],
)
def test_bad_argument_types(kwargs):
    with pytest.raises((TypeError, OverflowError)) as info:
        create_test_frame(**kwargs)
    assert next(iter(kwargs)) in str(info.value)


def test_docstrings_and_signatures():
    assert HalvexFrame.__doc__ == "Python-exposed frame containing point cloud data"
    assert HalvexFrame.xyz.__doc__ == "Get XYZ coordinates as (N, 3) array"
    assert HalvexFrame.xyzv.__doc__ == "Get XYZ + radial velocity as (N, 4) array"
    assert HalvexFrame.points.__doc__ == (
        "Get points as a 2D array (N, 7) with columns:\n"
        "[x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason]"
    )
    assert HalvexFrame.points_extended.__doc__ == (
        "Get points as a 2D array (N, 11) with columns:\n[" + ", ".join(POINTS_EXTENDED) + "]"
    )
    args = (
        "\n\nArgs:\n    degrees (bool): If True, angles in degrees; if False, angles in radians. "
        "Default: False (radians)"
    )
    assert HalvexFrame.spherical.__doc__ == (
        "Get spherical coordinates as (N, 3) array [range, azimuth, elevation]" + args
    )
    assert HalvexFrame.spherical_v.__doc__ == (
        "Get spherical coordinates + velocity as (N, 4) array [range, azimuth, elevation, radial_vel]" + args
    )
    assert HalvexFrame.valid_spherical.__doc__ == (
        "Get spherical coordinates as (N, 3) array, filtering out invalid points" + args
    )
    assert HalvexFrame.valid_spherical_v.__doc__ == (
        "Get spherical coordinates + velocity as (N, 4) array, filtering out invalid points" + args
    )
    assert HalvexFrame.special_test.__doc__ == (
        "Get points as a 2D array (N, 5) with columns:\n[azimuth_idx, elevation_idx, range, doppler, snr]\n\n"
        "This is designed for internal systems test team usage"
    )
    for name, first, plain in [
        ("valid_xyz", "Get XYZ coordinates as (N, 3) array", "xyz()"),
        ("valid_xyzv", "Get XYZ + radial velocity as (N, 4) array", "xyzv()"),
        ("valid_points", "Get all point data as (N, 7) array", "points()"),
        ("valid_points_extended", "Get all point data as (N, 11) array", "points_extended()"),
        ("valid_special_test", "Get special test data as (N, 5) array", "special_test()"),
    ]:
        assert getattr(HalvexFrame, name).__doc__ == (
            f"{first}, filtering out invalid points\n"
            f"If invalid points are already filtered out, this return is identical to: {plain}"
        )
    assert HalvexFrame.valid_mask.__doc__ == "Get boolean mask of valid points"
    assert "\n" not in HalvexFrame.describe.__doc__ and "frame information" in HalvexFrame.describe.__doc__
    for name in ["xyz", "xyzv", "points", "points_extended", "spherical", "spherical_v", "special_test"]:
        assert getattr(HalvexFrame, name + "_columns").__doc__ == f"Get column names for the {name}() array"
    assert create_test_frame.__doc__.startswith(
        "Create a test HalvexFrame with synthetic point cloud data arranged in a curved wall pattern"
    )
    assert create_default_frame.__doc__.startswith("Create a default, empty HalvexFrame for Python")

    frame = HalvexFrame()
    assert str(inspect.signature(frame.xyz)) == "()"
    assert str(inspect.signature(frame.spherical)) == "(degrees=None)"
    assert str(inspect.signature(frame.valid_spherical_v)) == "(degrees=None)"
    assert str(inspect.signature(HalvexFrame.xyz_columns)) == "()"
    assert str(inspect.signature(create_default_frame)) == "()"
    assert str(inspect.signature(create_test_frame)) == (
        "(timestamp_seconds=None, timestamp_nanoseconds=None, frame_index=None, elevations=None, "
        "azimuths=None, range=None, drop_center=None)"
    )


def test_module_lists_frame_names():
    for name in ["HalvexFrame", "create_default_frame", "create_test_frame", "init_halvex_logging"]:
        assert hasattr(halvex_api, name)


def test_shared_between_threads(wall):
    import threading

    results = []

    def read():
        results.append(wall.xyz().sum())

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 1 and not math.isnan(results[0])
