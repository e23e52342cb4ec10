"""Maps and trajectories: halvex.Map's voxel centroids against a plain computation, in bounded
memory; map files read back by Open3D and laspy; TUM and KITTI trajectories parsed by numpy
and turned back into matrices here; the bird's-eye picture of a map with its trajectory."""

import math

import numpy as np
import pytest

import halvex
from halvex import _trajectory


def yaw_pose(yaw, x, y, z=0.0):
    c, s = math.cos(yaw), math.sin(yaw)
    m = np.eye(4)
    m[:2, :2] = [[c, -s], [s, c]]
    m[:3, 3] = (x, y, z)
    return m


def plain_voxels(points, voxel):
    """Centroid and count per voxel, the obvious way."""
    cells = {}
    for p in points:
        key = tuple(np.floor(p / voxel).astype(int))
        total, n = cells.get(key, (np.zeros(3), 0))
        cells[key] = (total + p, n + 1)
    return {k: (total / n, n) for k, (total, n) in cells.items()}


@pytest.mark.parametrize("chunk", [1, 50, 1 << 20], ids=["merge every frame", "merge in chunks", "merge at the end"])
def test_map_is_the_voxel_centroids_of_the_posed_points(chunk):
    rng = np.random.default_rng(3)
    frames = [(rng.uniform(-3, 3, (400, 3)), yaw_pose(0.3 * i, 2.0 * i, -1.0 * i, 0.5)) for i in range(5)]
    frames[2][0][:7] = np.nan  # points without a position are left out
    m = halvex.Map(voxel_size=0.5, chunk_voxels=chunk)
    for points, pose in frames:
        m.add(points, pose)
    world = np.concatenate([p @ pose[:3, :3].T + pose[:3, 3] for p, pose in frames])
    expected = plain_voxels(world[np.isfinite(world).all(axis=1)], 0.5)
    assert len(m) == len(expected) and m.frames == 5 and m.points_added == 5 * 400 - 7
    got = {tuple(np.floor(p / 0.5).astype(int)): (p, n) for p, n in zip(m.points.astype(np.float64), m.counts)}
    assert got.keys() == expected.keys()
    for key, (centroid, n) in expected.items():
        assert got[key][1] == n
        np.testing.assert_allclose(got[key][0], centroid, atol=1e-5)


def test_memory_grows_with_the_area_not_the_frames():
    """The same street seen a thousand times: the map and what waits for a merge stay bounded."""
    rng = np.random.default_rng(1)
    street = rng.uniform([0, -10, 0], [100, 10, 5], (20_000, 3))
    m = halvex.Map(voxel_size=1.0, chunk_voxels=10_000)
    for i in range(1000):
        m.add(street[rng.integers(0, len(street), 2000)])
        assert len(m._keys) + m._pending_size <= 100 * 20 * 5 + 10_000 + 2000, i
    assert len(m) <= 100 * 20 * 5 and m.counts.sum() == 2_000_000


def test_bad_points_and_poses_are_refused():
    m = halvex.Map()
    cases = [
        (lambda: m.add(np.zeros((3, 2))), "an \\(N, 3\\) array"),
        (lambda: m.add(np.zeros((3, 3)), np.eye(3)), "finite 4x4"),
        (lambda: m.add(np.zeros((3, 3)), np.full((4, 4), np.nan)), "finite 4x4"),
        (lambda: m.add(np.array([[1e7, 0.0, 0.0]])), "beyond the map's reach"),
        (lambda: halvex.Map(voxel_size=0), "voxel_size"),
        (lambda: halvex.Map(voxel_size=float("nan")), "voxel_size"),
        (lambda: m.write("map.xyz"), "cannot tell the map format of map.xyz"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    assert len(m) == 0


@pytest.fixture
def small_map():
    rng = np.random.default_rng(7)
    m = halvex.Map(voxel_size=0.2)
    for i in range(3):
        m.add(rng.uniform(-5, 5, (3000, 3)), yaw_pose(0.2 * i, 1000.0 + i, -2000.0, 3.0))
    return m


@pytest.mark.parametrize("suffix", [".ply", ".pcd", ".las"])
def test_map_files_read_back_by_open3d_and_laspy(tmp_path, small_map, suffix):
    path = tmp_path / f"map{suffix}"
    assert small_map.write(path) == len(small_map)
    if suffix == ".las":
        import laspy

        las = laspy.read(path)
        xyz = np.stack([las.x, las.y, las.z], axis=1)
        counts = np.asarray(las["count"])
        tolerance = 1e-4  # 0.1 mm coordinates
    else:
        import open3d as o3d

        cloud = o3d.t.io.read_point_cloud(str(path))
        xyz = cloud.point.positions.numpy().astype(np.float64)
        counts = cloud.point["count"].numpy().reshape(-1)
        tolerance = 1e-9
    np.testing.assert_allclose(xyz, small_map.points.astype(np.float64), atol=tolerance)
    np.testing.assert_array_equal(counts, small_map.counts)
    assert not [p.name for p in tmp_path.iterdir() if p.name != path.name]  # no partial file left


def quaternion_matrix(qx, qy, qz, qw):
    return np.array([
        [1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)],
        [2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)],
        [2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)],
    ])


def test_tum_and_kitti_trajectories_parse_back_to_the_poses(tmp_path):
    times = [1_750_000_000_000_000_000 + i * 100_000_017 for i in range(6)]
    poses = [yaw_pose(0.9 * i - 2.0, 3.0 * i, -0.5 * i, 0.1 * i) for i in range(6)]
    poses[3] = poses[3] @ yaw_pose(0, 0, 0)  # unchanged; a pitched one below
    tilt = np.eye(4)
    tilt[:3, :3] = [[math.cos(0.2), 0, math.sin(0.2)], [0, 1, 0], [-math.sin(0.2), 0, math.cos(0.2)]]
    poses[4] = poses[4] @ tilt
    for fmt in ("tum", "kitti"):
        path = tmp_path / f"traj.{fmt}.txt"
        with open(path, "w") as f:
            assert _trajectory.write_poses(f, fmt, zip(times, poses)) == 6
        table = np.loadtxt(path)
        if fmt == "tum":
            assert table.shape == (6, 8)
            text = path.read_text().split()
            assert text[0] == "1750000000.000000000" and text[8] == "1750000000.100000017"
            for row, pose in zip(table, poses):
                np.testing.assert_allclose(row[1:4], pose[:3, 3], atol=1e-6)
                assert abs(np.linalg.norm(row[4:]) - 1) < 1e-8 and row[7] >= 0
                np.testing.assert_allclose(quaternion_matrix(*row[4:]), pose[:3, :3], atol=1e-8)
        else:
            assert table.shape == (6, 12)
            for row, pose in zip(table, poses):
                np.testing.assert_allclose(row.reshape(3, 4), pose[:3], atol=1e-8)
        back = _trajectory.read_trajectory(str(path))
        assert back.format == fmt
        np.testing.assert_allclose(back.positions, [p[:3, 3] for p in poses], atol=1e-6)


@pytest.mark.parametrize("text, message", [
    ("", "holds no pose"),
    ("1 2 3\n", ":1: 3 numbers"),
    ("0 0 0 0 0 0 0 1\n1 2 3 4 5 6 7 8 9 10 11 12\n", ":2: 12 numbers, expected 8"),
    ("0 0 0 x 0 0 0 1\n", "not a line of numbers"),
])
def test_bad_trajectory_files_are_named_with_the_line(tmp_path, text, message):
    path = tmp_path / "traj.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        _trajectory.read_trajectory(str(path))


def test_map_picture_shows_the_map_and_the_trajectory(tmp_path, small_map):
    from PIL import Image

    track = np.array([[1000.0 + i * 0.5, -2000.0 + math.sin(i / 3), 3.0] for i in range(20)])
    pictures = {}
    for color, counts in (("height", None), ("density", small_map.counts)):
        path = tmp_path / f"{color}.png"
        halvex.render_map(small_map.points, path, counts=counts, trajectory=track, color=color)
        pictures[color] = np.asarray(Image.open(path).convert("RGB")).astype(int)
    without = tmp_path / "plain.png"
    halvex.render_map(small_map.points, without)
    plain = np.asarray(Image.open(without).convert("RGB")).astype(int)
    red = np.array([0xD6, 0x27, 0x28])
    for color, picture in pictures.items():
        trajectory_pixels = (np.abs(picture - red).sum(axis=2) < 30).sum()
        assert trajectory_pixels > 200, color
        assert (picture.std(axis=(0, 1)) > 10).all(), color  # more than a blank page
    assert (np.abs(plain - red).sum(axis=2) < 30).sum() < 20
    with pytest.raises(ValueError, match="nothing to draw"):
        halvex.render_map(np.zeros((0, 3)), tmp_path / "empty.png")
    assert not (tmp_path / "empty.png").exists()
