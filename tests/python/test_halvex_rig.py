"""The rig file from the halvex package: the README's example as written, a rig read
whole (inline and file configurations, poses), and faulty rigs whose errors name the
sensor and field."""

import json
import pathlib
import re

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _native

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_block(start):
    blocks = re.findall(r"(?:^|\n\n)((?:(?: {4}.*)?\n)+)", (ROOT / "README.md").read_text())
    found = [re.sub(r"^ {4}", "", b, flags=re.M).strip("\n") + "\n" for b in blocks if b.strip()]
    found = [b for b in found if b.startswith(start)]
    assert found, f"the README has no block starting with {start!r}"
    return found[0]


def test_readme_rig_example_runs_as_written(tmp_path, monkeypatch, capsys):
    (tmp_path / "rig.json").write_text(readme_block('{"sensors": ['))
    monkeypatch.chdir(tmp_path)
    exec(readme_block("import halvex\nrig = halvex.Rig("), {})
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "0 front (1.2, 0.0, 0.5) (1.0, 0.0, 0.0, 0.0)",
        "1 rear (-1.0, 0.0, 0.5) (0.0, 0.0, 0.0, 1.0)",
    ]
    # The motion example, on frames of the README's rig driving straight on.
    rig = halvex.Rig("rig.json")
    front, rear = ([halvex.Frame(_native.SimulatedDrive(ego_velocity=tuple(
        sensor_velocity(s, (8.0, 0.0, 0.0), (0.0, 0.0, 0.0))), seed=s.index).next()[0])] for s in rig.sensors)
    exec(readme_block("from halvex._motion import estimate_rig_motion\n"),
         {"rig": rig, "front_frame": front[0], "rear_frame": rear[0]})
    printed = capsys.readouterr().out
    assert printed.rstrip().endswith("(False, True, True) (0, 1)"), printed


def endpoint(port):
    return {"receiver": {"multicast": {"group_addr": "224.0.0.9", "bind_addr": f"0.0.0.0:{port}"}}}


def test_rig_gives_names_configurations_and_poses(tmp_path):
    (tmp_path / "configs").mkdir()
    (tmp_path / "configs" / "left.json").write_text(json.dumps(endpoint(7202)))
    half = np.sqrt(0.5)
    text = json.dumps(
        {
            "sensors": [
                {"name": "front", "config": endpoint(7201),
                 "pose": {"translation": [1.5, 0, 0.5], "quaternion": [1, 0, 0, 0]}},
                # A quarter turn about z, written to four decimals: normalised on reading.
                {"name": "left", "config_file": "configs/left.json",
                 "pose": {"translation": [0, 0.8, 0.5], "quaternion": [0.7071, 0, 0, 0.7071]}},
            ]
        }
    )
    (tmp_path / "rig.json").write_text(text)
    for rig in (halvex.Rig(str(tmp_path / "rig.json")), halvex.Rig.from_json(text, str(tmp_path))):
        assert len(rig) == 2
        front, left = rig.sensors
        assert (front.name, front.index, left.name, left.index) == ("front", 0, "left", 1)
        assert isinstance(left.config, halvex_api.PeltraConfig)
        assert _native.config_endpoint(front.config)[1] == 7201
        assert _native.config_endpoint(left.config)[1] == 7202
        assert left.translation == (0.0, 0.8, 0.5)
        np.testing.assert_allclose(left.quaternion, (half, 0, 0, half), atol=1e-15)
        # The sensor's x axis is the vehicle's y; rotation @ p + translation is the vehicle point.
        np.testing.assert_allclose(left.rotation, [[0, -1, 0], [1, 0, 0], [0, 0, 1]], atol=1e-12)
        np.testing.assert_allclose(left.rotation @ [2.0, 0, 0] + left.translation, [0, 2.8, 0.5], atol=1e-12)
        np.testing.assert_allclose(front.rotation, np.eye(3))
    assert "front" in repr(rig) and "left" in repr(rig)


IDENTITY = {"translation": [0, 0, 0], "quaternion": [1, 0, 0, 0]}


@pytest.mark.parametrize(
    ("sensors", "error"),
    [
        ([], "sensors: the rig has no sensors"),
        ([{"name": "a", "config": {}, "pose": IDENTITY}, {"name": "a", "config": {}, "pose": IDENTITY}],
         "sensor 1: name: `a` is already the name of another sensor"),
        ([{"name": "a", "config": {}, "config_file": "x.json", "pose": IDENTITY}], "found both"),
        ([{"name": "a", "config": {}, "pose": {"translation": [0, 0, 0], "quaternion": [1, 1, 0, 0]}}],
         "sensor `a`: pose.quaternion: norm 1.41421 is not 1"),
        ([{"name": "a", "config": {"dsp": {"pfa": "high"}}, "pose": IDENTITY}], "sensor `a`: config: invalid type"),
        ([{"name": "a", "config_file": "missing.json", "pose": IDENTITY}],
         "sensor `a`: config_file: Failed to read config file"),
        ([{"name": "a", "config": endpoint(7301), "pose": IDENTITY},
          {"name": "b", "config": endpoint(7301), "pose": IDENTITY}],
         "sensor `b`: receives on 224.0.0.9:7301 like sensor `a`"),
    ],
    ids=["empty", "repeated name", "two configurations", "not unit", "bad config", "missing config", "same endpoint"],
)
def test_faulty_rig_names_sensor_and_field(tmp_path, sensors, error):
    path = tmp_path / "rig.json"
    path.write_text(json.dumps({"sensors": sensors}))
    with pytest.raises(ValueError, match=re.escape(error)) as raised:
        halvex.Rig(str(path))
    assert str(raised.value).startswith(f"Invalid rig file: {path}: ")


def test_missing_rig_file_names_the_path(tmp_path):
    with pytest.raises(ValueError, match=re.escape(f"Failed to read rig file: {tmp_path}/none.json: No such file")):
        halvex.Rig(str(tmp_path / "none.json"))


def test_rig_file_given_as_a_sensor_configuration_is_named_as_one(tmp_path):
    path = tmp_path / "rig.json"
    path.write_text(json.dumps({"sensors": [{"name": "front", "config": endpoint(7400)}]}))
    for opening in (lambda: halvex.open(path), lambda: halvex.open(config=path)):
        with pytest.raises(ValueError, match=re.escape(f"{path} is a rig file, not a sensor configuration")):
            opening()


# The vehicle's motion from two sensors: each sensor's frames come from a simulated drive
# through the client's own pipeline with the motion a rigid vehicle gives it (in a steady
# turn a sensor mounted at r, turned by R about z, moves at the constant Rᵀ(v + ω x r) in its
# own axes and turns at the vehicle's yaw rate).

TURN_RIG = {
    "sensors": [
        {"name": "front", "config": endpoint(7401),
         "pose": {"translation": [1.6, 0.0, 0.5], "quaternion": [1, 0, 0, 0]}},
        {"name": "rear", "config": endpoint(7402),
         "pose": {"translation": [-1.4, 0.2, 0.6], "quaternion": [0, 0, 0, 1]}},
    ]
}


def sensor_velocity(sensor, v, omega):
    return sensor.rotation.T @ (np.asarray(v) + np.cross(omega, sensor.translation))


def rig_drive(rig, v, yaw_rate, frames):
    drives = [
        _native.SimulatedDrive(ego_velocity=tuple(sensor_velocity(s, v, (0.0, 0.0, yaw_rate))), yaw_rate=yaw_rate,
                               velocity_noise=0.02, seed=11 + s.index)
        for s in rig.sensors
    ]
    for _ in range(frames):
        yield [halvex.Frame(d.next()[0]) for d in drives]


def test_two_sensors_on_a_turning_drive_give_yaw_rate_and_velocity():
    from halvex._motion import estimate_rig_motion

    rig = halvex.Rig.from_json(json.dumps(TURN_RIG))
    v, yaw_rate = (10.0, 0.0, 0.0), 0.4
    good = 0
    count = 10
    for frames in rig_drive(rig, v, yaw_rate, count):
        motion = estimate_rig_motion(rig, frames)
        assert motion.sensors_used == (0, 1) and not motion.degenerate
        assert motion.yaw_rate_observable and not motion.angular_observable[0]
        assert motion.angular_velocity is not None and np.isnan(motion.angular_velocity[0])
        assert motion.rig_covariance is not None and motion.rig_covariance[3, 3] > 1e6
        # Roll about the baseline would move the origin sideways by about its height.
        (lever,) = motion.unobservable_velocity
        assert 0.4 < abs(lever[1]) < 0.7
        yaw_error = abs(motion.angular_velocity[2] - yaw_rate)
        velocity_error = np.max(np.abs(np.subtract(motion.velocity, v)))
        good += yaw_error <= np.radians(0.2) and velocity_error <= 0.02
        assert len(motion.moving) == sum(f.n_points for f in frames)
    assert good >= 0.9 * count

    # One sensor alone does not claim an angular velocity.
    front = halvex.Frame(_native.SimulatedDrive(ego_velocity=v, yaw_rate=yaw_rate, seed=3).next()[0])
    alone = estimate_rig_motion(rig, [front, None])
    assert alone.sensors_used == (0,)
    assert alone.angular_velocity is None and alone.angular_observable == (False, False, False)
    assert alone.yaw_rate is None
    assert halvex.estimate_motion(front).angular_velocity is None
    assert "angular_velocity" not in repr(halvex.estimate_motion(front))


def test_rig_motion_refuses_wrong_input():
    from halvex._motion import estimate_rig_motion

    rig = halvex.Rig.from_json(json.dumps(TURN_RIG))
    with pytest.raises(ValueError, match="1 frames for a rig of 2 sensors"):
        estimate_rig_motion(rig, [None])
    with pytest.raises(ValueError, match=re.escape("no sensor's frame gives a usable estimate (sensor 0: no frame; "
                                                   "sensor 1: no frame)")):
        estimate_rig_motion(rig, [None, None])
    with pytest.raises(TypeError, match="unknown motion option 'yaw'"):
        estimate_rig_motion(rig, [None, None], yaw=1)


def test_simulated_rig_turning_scores_yaw_rate_and_velocity():
    """The same score on the multi-sensor simulator: both sensors on one turning vehicle,
    their clocks offset and frames out of phase, against the vehicle's true motion."""
    from halvex._motion import estimate_rig_motion

    rig = halvex.Rig.from_json(json.dumps(TURN_RIG))
    mounts = [(s.translation, s.quaternion) for s in rig.sensors]
    sim = _native.SimulatedRig(mounts=mounts, ego_velocity=(10.0, 0.0, 0.0), yaw_rate=0.4, velocity_noise=0.02)
    latest: list = [None, None]
    scores = []
    while len(scores) < 10:
        sensor, raw, truth = sim.next()
        latest[sensor] = (halvex.Frame(raw), truth)
        if sensor != 1 or latest[0] is None:
            continue
        motion = estimate_rig_motion(rig, [latest[0][0], latest[1][0]])
        assert motion.sensors_used == (0, 1) and motion.yaw_rate_observable and not motion.degenerate
        yaw_error = abs(motion.angular_velocity[2] - truth["vehicle_angular_velocity"][2])
        velocity_error = np.max(np.abs(np.subtract(motion.velocity, truth["vehicle_velocity"])))
        scores.append(yaw_error <= np.radians(0.2) and velocity_error <= 0.02)
    assert sum(scores) >= 9
