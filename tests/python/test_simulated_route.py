"""The simulator's route: a drive that steers itself through a street, a left turn and a
tunnel, with each frame's pose, section and the scene's static surfaces for scoring maps."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

from halvex import _native

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]


def world_points(truth):
    """The truth's points at the frame's reference time, in world axes through its pose."""
    pose = truth["pose"]
    return truth["reference_position"] @ pose[:3, :3].T + pose[:3, 3]


@pytest.mark.parametrize("start, section", [(5.0, "street"), (22.0, "turn"), (40.0, "tunnel")])
def test_route_frames_carry_pose_and_section_and_lie_on_the_scene(start, section):
    drive = _native.SimulatedDrive(scene="route", ramps_per_frame=2048, drive_start=start)
    previous = None
    for _ in range(2):
        _, truth = drive.next()
        assert truth["section"] == section
        pose = truth["pose"]
        assert pose.shape == (4, 4) and pose.dtype == np.float64 and np.allclose(pose[3], [0, 0, 0, 1])
        assert np.isclose(np.arctan2(pose[1, 0], pose[0, 0]), truth["yaw"])
        if previous is not None:  # one frame on, at about the frame's speed
            dt = (truth["time_ns"] - previous["time_ns"]) * 1e-9
            step = np.linalg.norm(pose[:3, 3] - previous["pose"][:3, 3])
            assert step == pytest.approx(np.linalg.norm(truth["velocity"]) * dt, rel=0.05)
        previous = truth
        static = ~truth["moving"]
        distance = drive.static_distance(world_points(truth))
        assert distance.shape == truth["moving"].shape
        assert static.sum() > 1000 and distance[static].max() < 1e-6
        if section == "street":
            assert truth["moving"].any() and np.median(distance[truth["moving"]]) > 0.05, "cars are not static"


def test_route_refuses_ego_motion_and_bad_points():
    with pytest.raises(ValueError, match='the scene "route" drives itself'):
        _native.SimulatedDrive(scene="route", ego_velocity=(5.0, 0.0, 0.0))
    drive = _native.SimulatedDrive(scene="route", ramps_per_frame=64)
    with pytest.raises(ValueError, match=r"points must be an \(N, 3\) array, got shape \(4,\)"):
        drive.static_distance(np.zeros(4))
    assert drive.static_distance(np.zeros((0, 3))).shape == (0,)
    assert drive.static_distance([[0.0, 0.0, -1.5]])[0] == pytest.approx(0.0), "on the road"


@pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
def test_simulate_route_writes_sections_in_its_truth(tmp_path):
    truth_path = tmp_path / "truth.jsonl"
    result = subprocess.run(
        [*COMMAND, "simulate", "--scene", "route", "--port", "47831", "--ramps-per-frame", "2048",
         "--frames", "3", "--speed", "0", "--truth", str(truth_path)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in truth_path.read_text().splitlines()]
    assert [line["section"] for line in lines] == ["street"] * 3
    assert lines[0]["velocity"] == [10.0, 0.0, 0.0]
