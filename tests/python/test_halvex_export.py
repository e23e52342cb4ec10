"""halvex.export: PLY and PCD read back by Open3D and field by field with
NumPy from their own headers, CSV, .npz and LAS; several frames in one file;
streaming memory; and the errors for bad paths and formats."""

import os
import tracemalloc

import numpy as np
import pytest

import halvex
import halvex_api

PLY_TYPES = {"float": "<f4", "int": "<i4", "uint": "<u4", "ushort": "<u2", "short": "<i2", "uchar": "u1"}
PCD_TYPES = {("F", "4"): "<f4", ("I", "4"): "<i4", ("U", "4"): "<u4", ("U", "2"): "<u2"}


def frame(index=3, **kwargs):
    kwargs.setdefault("elevations", 16)
    kwargs.setdefault("azimuths", 40)
    return halvex.Frame(halvex_api.create_test_frame(
        frame_index=index, timestamp_seconds=1_700_000_000 + index, drop_center=True, **kwargs))


def read_ply(path):
    """The vertex records of a binary little-endian PLY, typed from its own header."""
    with open(path, "rb") as f:
        assert f.readline() == b"ply\n"
        fields, count = [], None
        while (line := f.readline().decode().split()) != ["end_header"]:
            if line[0] == "format":
                assert line[1:] == ["binary_little_endian", "1.0"]
            elif line[0] == "element":
                count = int(line[2])
            elif line[0] == "property":
                fields.append((line[2], PLY_TYPES[line[1]]))
        data = np.fromfile(f, dtype=np.dtype(fields))
    assert len(data) == count
    return data


def read_pcd(path):
    with open(path, "rb") as f:
        header = {}
        while True:
            line = f.readline().decode().split()
            if line[0].startswith("#"):
                continue
            header[line[0]] = line[1:]
            if line[0] == "DATA":
                break
        assert header["DATA"] == ["binary"] and header["HEIGHT"] == ["1"]
        dtype = np.dtype([(n, PCD_TYPES[(t, s)]) for n, t, s in zip(header["FIELDS"], header["TYPE"], header["SIZE"])])
        data = np.fromfile(f, dtype=dtype)
    assert len(data) == int(header["POINTS"][0]) == int(header["WIDTH"][0])
    return data


READERS = {"ply": read_ply, "pcd": read_pcd}


@pytest.mark.parametrize("fmt", ["ply", "pcd"])
def test_binary_formats_read_back_by_open3d_and_numpy(tmp_path, fmt):
    o3d = pytest.importorskip("open3d")
    f = frame()
    path = tmp_path / f"cloud.{fmt}"
    assert halvex.export(f, path) == f.n_points
    cloud = o3d.io.read_point_cloud(str(path))
    expected = f.to_numpy()
    np.testing.assert_allclose(
        np.asarray(cloud.points), np.stack([expected["x"], expected["y"], expected["z"]], 1), rtol=0, atol=1e-6)
    back = READERS[fmt](path)
    assert back.dtype.names == halvex.POINT_FIELDS
    for name in halvex.POINT_FIELDS:
        np.testing.assert_array_equal(back[name], expected[name], err_msg=name)
    assert not os.path.exists(str(path) + ".part")


@pytest.mark.parametrize("fmt", ["ply", "pcd", "csv"])
def test_several_frames_carry_a_frame_field(tmp_path, fmt):
    frames = [frame(i) for i in (5, 6, 9)]
    path = tmp_path / f"run.{fmt}"
    total = halvex.export(frames, path, valid_only=True)
    assert total == sum(f.n_valid for f in frames)
    if fmt == "csv":  # headings are the field names, with their units for physical quantities
        with open(path) as f:
            headings = f.readline().rstrip("\n").split(",")
        assert "velocity [m/s]" in headings and "x [m]" in headings and "t [ns]" in headings
        names = [h.split(" [")[0] for h in headings]
        back = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=None, names=names)
    else:
        back = READERS[fmt](path)
    assert back.dtype.names == ("frame", *halvex.POINT_FIELDS)
    np.testing.assert_array_equal(back["frame"], np.repeat([5, 6, 9], [f.n_valid for f in frames]))
    expected = np.concatenate([f.to_numpy(valid_only=True) for f in frames])
    for name in halvex.POINT_FIELDS:
        if fmt == "csv":  # printed with 9 significant digits: float32 comes back exactly
            np.testing.assert_array_equal(back[name].astype(expected[name].dtype), expected[name], err_msg=name)
        else:
            np.testing.assert_array_equal(back[name], expected[name], err_msg=name)


def test_npz_holds_one_array_per_frame_and_the_times(tmp_path):
    frames = [frame(i) for i in range(4)]
    path = tmp_path / "run.npz"
    halvex.export(iter(frames), path)
    with np.load(path) as npz:
        assert sorted(npz.files) == ["frame_000000", "frame_000001", "frame_000002", "frame_000003",
                                     "frame_index", "time_ns"]
        np.testing.assert_array_equal(npz["frame_index"], [0, 1, 2, 3])
        assert npz["time_ns"].tolist() == [f.time_ns for f in frames]
        np.testing.assert_array_equal(npz["frame_000002"], frames[2].to_numpy())


def test_las_and_laz_through_laspy(tmp_path):
    laspy = pytest.importorskip("laspy")
    f = frame()
    for suffix in ("las", "laz"):
        path = tmp_path / f"cloud.{suffix}"
        halvex.export([f, f], path)
        las = laspy.read(path)
        expected = np.concatenate([f.to_numpy()] * 2)
        np.testing.assert_allclose(las.x, expected["x"], atol=1e-4)
        np.testing.assert_allclose(las.z, expected["z"], atol=1e-4)
        np.testing.assert_array_equal(las["velocity"], expected["velocity"])
        np.testing.assert_array_equal(las["point_index"], expected["point_index"])


class ChangedFrame(halvex.Frame):
    """A test frame whose points have some fields replaced."""

    __slots__ = ("_changes",)

    def __init__(self, raw, **changes):
        super().__init__(raw)
        self._changes = changes

    def to_numpy(self, fields=None, *, valid_only=False):
        points = super().to_numpy(valid_only=valid_only).copy()
        for name, values in self._changes.items():
            points[name] = values[: len(points)] if np.ndim(values) else values
        return points if fields is None else points[list(fields)]


def test_las_points_as_las_readers_expect(tmp_path):
    laspy = pytest.importorskip("laspy")
    raws = [halvex_api.create_test_frame(frame_index=i, timestamp_seconds=1_700_000_000 + i,
                                         timestamp_nanoseconds=250_000_000, elevations=4, azimuths=10)
            for i in (7, 9)]
    reflectance = np.linspace(-0.5, 1.5, 40, dtype=np.float32)  # below and above the 0..1 scale too
    frames = [ChangedFrame(r, reflectance=reflectance) for r in raws]
    n = 40
    for suffix in ("las", "laz"):
        path = tmp_path / f"cloud.{suffix}"
        halvex.export(frames, path)
        las = laspy.read(path)
        assert len(las.points) == 2 * n
        assert (las.return_number == 1).all() and (las.number_of_returns == 1).all()
        assert las.header.global_encoding.gps_time_type == laspy.header.GpsTimeType.STANDARD
        # adjusted standard GPS time: seconds since 1980-01-06 without leap seconds (18), minus 10^9
        unix = np.concatenate([(f.time_ns + f.to_numpy()["t"].astype(np.int64)) / 1e9 for f in frames])
        np.testing.assert_allclose(las.gps_time, unix - 315_964_800 + 18 - 1e9, atol=1e-6)
        assert (las.gps_time != 0).all()
        expected = np.round(np.clip(np.concatenate([reflectance] * 2), 0, 1) * 65535)
        np.testing.assert_array_equal(las.intensity, expected)
        assert las["frame"].tolist() == [7] * n + [9] * n
        described = {d.name: d.description for d in las.point_format.extra_dimensions}
        for field, unit in [("velocity", "m/s"), ("range", " m"), ("azimuth", "rad"), ("t", "ns"), ("snr", "linear")]:
            assert unit in described[field], (field, described[field])
    single = tmp_path / "one.las"
    halvex.export(frames[0], single)
    assert "frame" not in {d.name for d in laspy.read(single).point_format.extra_dimensions}


@pytest.mark.parametrize("x, error", [
    (float("nan"), None),  # no position: left out
    (float("inf"), None),
    (-float("inf"), None),
    (250_000.0, "beyond the LAS range"),
    (-1e30, "beyond the LAS range"),
])
def test_las_coordinates_beyond_the_format(tmp_path, x, error):
    laspy = pytest.importorskip("laspy")
    xs = np.full(40, 1.0, dtype=np.float32)
    xs[5] = x
    f = ChangedFrame(halvex_api.create_test_frame(frame_index=3, elevations=4, azimuths=10), x=xs)
    path = tmp_path / "odd.las"
    if error:
        with pytest.raises(ValueError, match=rf"odd\.las: frame 3 has 1 points {error}"):
            halvex.export(f, path)
        assert list(tmp_path.iterdir()) == []
    else:
        assert halvex.export(f, path) == 39
        np.testing.assert_allclose(laspy.read(path).x, np.delete(xs, 5), atol=1e-4)


def test_export_of_a_source_streams_with_flat_memory(tmp_path):
    """Memory at the peak does not depend on how many frames pass through."""
    def peak(n):
        frames = (frame(i, elevations=64, azimuths=512) for i in range(n))
        tracemalloc.start()
        halvex.export(frames, tmp_path / f"many{n}.ply")
        _, top = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return top

    one_frame_bytes = 64 * 512 * halvex.POINT_DTYPE.itemsize
    small, large = peak(2), peak(20)
    assert large < small + one_frame_bytes, (small, large)
    assert read_ply(tmp_path / "many20.ply").shape == (20 * 64 * 512,)


@pytest.mark.parametrize(
    "name, fmt, error, match",
    [
        ("cloud.xyz", None, ValueError, r"cloud\.xyz.*suffix '\.xyz'"),
        ("cloud", None, ValueError, r"cloud.*\(none\)"),
        ("cloud.ply", "obj", ValueError, r"unknown export format 'obj'.*cloud\.ply"),
        ("missing/cloud.ply", None, FileNotFoundError, r"directory .*missing does not exist"),
    ],
)
def test_bad_paths_and_formats(tmp_path, name, fmt, error, match):
    with pytest.raises(error, match=match):
        halvex.export(frame(), tmp_path / name, format=fmt)
    assert list(tmp_path.iterdir()) == []


def test_failure_midway_leaves_no_file(tmp_path):
    def frames():
        yield frame(1)
        raise RuntimeError("source broke")

    with pytest.raises(RuntimeError, match="source broke"):
        halvex.export(frames(), tmp_path / "run.pcd")
    assert list(tmp_path.iterdir()) == []
