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
        assert np.allclose(truth["sensor_position"], pose[:3, 3]) and truth["position"].shape[1] == 3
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
    # The drive starts at rest and speeds up along the street.
    assert lines[0]["velocity"] == [0.0, 0.0, 0.0]
    assert 0 < lines[1]["velocity"][0] < lines[2]["velocity"][0] < 1.0


def _yaw_quaternion(yaw):
    return (float(np.cos(yaw / 2)), 0.0, 0.0, float(np.sin(yaw / 2)))


def test_rig_frames_come_through_their_mounts():
    """Two sensors on a turning vehicle: each frame's points, taken through the truth's mount and
    vehicle pose, land where its own pose puts them, and each sensor's velocity is
    R_m^T (v + w x r); frames come in turns, on clocks 3 ms apart."""
    mounts = [((1.5, 0.7, 0.3), _yaw_quaternion(0.3)), ((-1.0, -0.6, 0.3), _yaw_quaternion(-2.5))]
    rig = _native.SimulatedRig(mounts=mounts, scene="street", yaw_rate=0.4, ramps_per_frame=2048)
    assert len(rig) == 2
    seen = []
    for _ in range(4):
        index, _, truth = rig.next()
        seen.append(index)
        assert truth["clock_offset_ns"] == 3_000_000 * index
        mount = truth["mount"]
        translation, quaternion = mounts[index]
        assert np.allclose(mount[:3, 3], translation)
        assert np.isclose(np.arctan2(mount[1, 0], mount[0, 0]), 2 * np.arctan2(quaternion[3], quaternion[0]))
        assert np.allclose(truth["vehicle_pose"] @ mount, truth["pose"])
        v = np.array(truth["vehicle_velocity"])
        w = np.array(truth["vehicle_angular_velocity"])
        assert np.allclose(w, (0.0, 0.0, 0.4))
        assert np.allclose(mount[:3, :3].T @ (v + np.cross(w, translation)), truth["velocity"])
        static = ~truth["moving"]
        world = truth["reference_position"] @ truth["pose"][:3, :3].T + truth["pose"][:3, 3]
        assert rig.static_distance(world[static]).max() < 1e-6
    assert sorted(seen) == [0, 0, 1, 1]
    with pytest.raises(ValueError, match=r"mount 1: the quaternion .* is not a unit quaternion"):
        _native.SimulatedRig(mounts=[mounts[0], ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0, 0.5))])
    with pytest.raises(ValueError, match="clock_offsets_ns has 1 values for 2 mounts"):
        _native.SimulatedRig(mounts=mounts, clock_offsets_ns=[0])


RIG = {"sensors": [
    {"name": "front", "pose": {"translation": [1.5, 0.0, 0.4], "quaternion": [1, 0, 0, 0]},
     "config": {"receiver": {"multicast": {"group_addr": "224.0.0.61", "bind_addr": "0.0.0.0:47851"}},
                "dsp": {"peaks_per_frame": 2048}}},
    {"name": "rear", "pose": {"translation": [-1.0, 0.2, 0.4], "quaternion": [0, 0, 0, 1]},
     "config": {"receiver": {"multicast": {"group_addr": "224.0.0.62", "bind_addr": "0.0.0.0:47852"}},
                "dsp": {"peaks_per_frame": 2048}}},
]}


@pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
def test_simulate_rig_streams_every_sensor_with_its_truth(tmp_path):
    rig = tmp_path / "rig.json"
    rig.write_text(json.dumps(RIG))
    truth_path = tmp_path / "truth.jsonl"
    result = subprocess.run(
        [*COMMAND, "simulate", "--rig", str(rig), "--clock-offsets", "0,4.5", "--scene", "street",
         "--ego-velocity", "8,0,0", "--yaw-rate", "0.4", "--frames", "3", "--speed", "0", "--truth", str(truth_path)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "front to 224.0.0.61:47851, rear to 224.0.0.62:47852" in result.stdout
    assert "sent 6 frames (front 3, rear 3)" in result.stdout
    lines = [json.loads(line) for line in truth_path.read_text().splitlines()]
    by_sensor = {name: [t for t in lines if t["sensor"] == name] for name in ("front", "rear")}
    assert [len(v) for v in by_sensor.values()] == [3, 3]
    front, rear = by_sensor["front"][0], by_sensor["rear"][0]
    assert (front["clock_offset_ns"], rear["clock_offset_ns"]) == (0, 4_500_000)
    # Each sensor's own velocity: R_m^T (v + w x r); the rear one looks backwards.
    assert front["velocity"] == pytest.approx([8.0, 0.4 * 1.5, 0.0])
    assert rear["velocity"] == pytest.approx([-(8.0 - 0.4 * 0.2), 0.4 * 1.0, 0.0])
    # The rear sensor's frames start half a frame later, its clock 4.5 ms ahead.
    half_frame = 1024 * 16384
    assert rear["time_ns"] - front["time_ns"] == pytest.approx(half_frame + 4_500_000, abs=2)


@pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
def test_simulate_rig_takes_configurations_without_ramps_per_frame(tmp_path):
    """A sensor configuration may leave the ramps per frame to the client's default."""
    rig = tmp_path / "rig.json"
    sensors = [{**sensor, "config": {"receiver": sensor["config"]["receiver"]}} for sensor in RIG["sensors"]]
    rig.write_text(json.dumps({"sensors": sensors}))
    result = subprocess.run([*COMMAND, "simulate", "--rig", str(rig), "--frames", "1", "--speed", "0"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "sent 2 frames (front 1, rear 1)" in result.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--port", "5000"], "--rig streams each sensor to the group and port of its configuration"),
        (["--clock-offsets", "1,2,3"], "--clock-offsets has 3 values for the 2 sensors"),
    ],
)
def test_simulate_rig_refuses_bad_options(tmp_path, args, message):
    rig = tmp_path / "rig.json"
    rig.write_text(json.dumps(RIG))
    result = subprocess.run([*COMMAND, "simulate", "--rig", str(rig), "--frames", "1", *args],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0 and message in result.stderr, result.stderr
