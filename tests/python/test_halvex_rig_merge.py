"""Several sensors of one vehicle as one source: merged frames scored against the simulator's
ground truth (rotated and offset sensors, clocks apart), sensors that stop or start late, live
streams of several simulators, a capture holding every sensor's stream, and the exports that
carry each sensor's transform. Anything that sends runs inside the private network namespace."""

import contextlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _native

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]
RAMPS = 2048
FRAME_NS = RAMPS * 16_384
START_NS = 1_750_000_000_000_000_000


def halvex_cmd(*args, timeout=120):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout)


# -- the rig ----------------------------------------------------------------------------------------

def rotation_of(q):
    """The rotation matrix of a Hamilton quaternion (w, x, y, z), worked out here on its own."""
    w, x, y, z = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def yaw_pitch(yaw_deg, pitch_deg=0.0):
    """The quaternion of a turn by yaw about z, then pitch about the turned y."""
    a, b = np.radians(yaw_deg) / 2, np.radians(pitch_deg) / 2
    qz = np.array([np.cos(a), 0, 0, np.sin(a)])
    qy = np.array([np.cos(b), 0, np.sin(b), 0])
    w1, x1, y1, z1 = qz
    w2, x2, y2, z2 = qy
    return [w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2]


def sensor_config(group, port):
    return {
        "receiver": {"multicast": {"bind_addr": f"0.0.0.0:{port}", "group_addr": group,
                                   "interface_addr": "127.0.0.1"}, "peaks_per_frame": RAMPS},
        "dsp": {"peaks_per_frame": RAMPS},
    }


def make_rig(path, sensors):
    """Writes a rig file of (name, group, port, translation, quaternion) and reads it."""
    path.write_text(json.dumps({"sensors": [
        {"name": name, "config": sensor_config(group, port),
         "pose": {"translation": list(t), "quaternion": [float(c) for c in q]}}
        for name, group, port, t, q in sensors]}))
    return halvex.Rig(str(path))


RIG = [
    ("front", "224.0.0.241", 47841, (3.7, 0.0, 0.5), yaw_pitch(0.0, 5.0)),
    ("rear", "224.0.0.242", 47842, (-1.0, 0.2, 0.8), yaw_pitch(180.0)),
    ("left", "224.0.0.243", 47843, (1.5, 0.9, 1.6), yaw_pitch(90.0, -10.0)),
]


# -- merged frames of per-sensor recordings from simulated drives, with their truth --------------

def record_drive(path, frames, start_ns, seed):
    """A recording of a simulated drive; its truth per frame."""
    sim = _native.SimulatedDrive(scene="street", ego_velocity=(8.0, 0.0, 0.0), ramps_per_frame=RAMPS, seed=seed,
                                 start_time_ns=start_ns)
    truths = []
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for _ in range(frames):
            raw, truth = sim.next()
            recorder.record_frame(raw)
            truths.append(truth)
    return truths


def vehicle_truth(truth, point_index, quaternion, translation):
    order = np.argsort(truth["point_index"])
    rows = order[np.searchsorted(truth["point_index"], point_index, sorter=order)]
    assert np.array_equal(truth["point_index"][rows], point_index)
    return truth["position"][rows] @ rotation_of(quaternion).T + np.asarray(translation)


@pytest.fixture(scope="module")
def drives(tmp_path_factory):
    """Per-sensor recordings of a three-sensor rig: front all along, rear stopping after four
    frames, left starting two frames late; the clocks 3 ms and 5 ms apart."""
    folder = tmp_path_factory.mktemp("rig")
    rig = make_rig(folder / "rig.json", RIG)
    plan = {"front": (0, 8, 0), "rear": (0, 4, 3_000_000), "left": (2, 6, -5_000_000)}
    truths = {}
    for i, (name, *_rest) in enumerate(RIG):
        first, count, skew = plan[name]
        truths[name] = record_drive(folder / f"{name}.hlvx", count, START_NS + first * FRAME_NS + skew, seed=11 + i)
    return folder, rig, truths, plan


def test_merged_points_lie_where_the_truth_puts_them_in_vehicle_axes(drives):
    folder, rig, truths, plan = drives
    with halvex.open(folder, rig=rig) as source:
        merged = list(source)
    assert len(merged) == 8
    for k, frame in enumerate(merged):
        assert isinstance(frame, halvex.MergedFrame) and frame.index == k
        present = [i for i, (name, *_rest) in enumerate(RIG) if plan[name][0] <= k < plan[name][0] + plan[name][1]]
        assert frame.sensors == tuple(present) and frame.missing == tuple(i for i in range(3) if i not in present)
        assert frame.time_ns == min(f.time_ns for f in frame.frames.values())
        points = frame.to_numpy()
        assert points.dtype == halvex.MERGED_POINT_DTYPE and len(points) == frame.n_points
        errors, at = [], 0
        for i, member in frame.frames.items():
            name, _, _, translation, quaternion = RIG[i]
            own = member.to_numpy()
            rows = slice(at, at + len(own))
            at += len(own)
            assert (points["sensor"][rows] == i).all()
            # Every measured field as the sensor gave it; t counted from the merged frame's time.
            for field in ("velocity", "range", "azimuth", "elevation", "snr", "point_index", "drop_reason"):
                np.testing.assert_array_equal(points[field][rows], own[field])
            np.testing.assert_array_equal(points["t"][rows], own["t"] + (member.time_ns - frame.time_ns))
            truth = truths[name][k - plan[name][0]]
            assert truth["time_ns"] == member.time_ns
            expected = vehicle_truth(truth, own["point_index"], quaternion, translation)
            got = np.stack([points["x"][rows], points["y"][rows], points["z"][rows]], axis=1)
            errors.append(np.linalg.norm(got - expected, axis=1)[own["drop_reason"] == 1])
        errors = np.concatenate(errors)
        assert errors.size > 1000 and (errors <= 0.02).mean() >= 0.99, np.percentile(errors, [50, 99])
        valid = frame.to_numpy(valid_only=True)
        assert len(valid) == frame.n_valid and (valid["drop_reason"] == 1).all()


@pytest.mark.skipif(not hasattr(_native, "SimulatedRig"), reason="this build has no simulated rig")
def test_merged_points_of_a_simulated_rig_lie_where_the_truth_puts_them(tmp_path):
    """One vehicle turning through the street with three sensors on it, clocks and scans apart:
    every merged point where the simulator's truth puts it in the vehicle's axes (the sensor's
    measured position turned by its mount)."""
    mounts = [(translation, tuple(q)) for _, _, _, translation, q in RIG]
    rig = make_rig(tmp_path / "rig.json", RIG)
    # Scans a few ms apart, each clock off by a few ms the other way: one frame time is one merged frame.
    sim = _native.SimulatedRig(mounts=mounts, clock_offsets_ns=[0, 3_000_000, -2_000_000],
                               frame_phases_ns=[0, 2_000_000, 4_000_000], scene="street",
                               ego_velocity=(8.0, 0.0, 0.0), yaw_rate=0.4, ramps_per_frame=RAMPS)
    truths = {}
    recorders = {i: halvex_api.HalvexRecorder(str(tmp_path / f"{name}.hlvx"), timestamp_filename=False)
                 for i, (name, *_rest) in enumerate(RIG)}
    with contextlib.ExitStack() as stack:
        for recorder in recorders.values():
            stack.enter_context(recorder)
        for _ in range(3 * 8):
            index, raw, truth = sim.next()
            recorders[index].record_frame(raw)
            truths[(index, halvex.Frame(raw).time_ns)] = truth
    with halvex.open(tmp_path) as source:
        merged = list(source)
    assert sum(len(m.sensors) for m in merged) == 24 and sum(len(m.sensors) == 3 for m in merged) >= 7
    errors = []
    for frame in merged:
        points = frame.to_numpy()
        for i, member in frame.frames.items():
            truth = truths[(i, member.time_ns)]
            np.testing.assert_allclose(truth["mount"][:3, :3], rig.sensors[i].rotation, atol=1e-9)
            own = points[points["sensor"] == i]
            order = np.argsort(truth["point_index"])
            rows = order[np.searchsorted(truth["point_index"], own["point_index"], sorter=order)]
            expected = truth["position"][rows] @ truth["mount"][:3, :3].T + truth["mount"][:3, 3]
            got = np.stack([own["x"], own["y"], own["z"]], axis=1)
            errors.append(np.linalg.norm(got - expected, axis=1)[own["drop_reason"] == 1])
    errors = np.concatenate(errors)
    assert errors.size > 10_000 and (errors <= 0.02).mean() >= 0.99, np.percentile(errors, [50, 99])


@pytest.mark.skipif(not (hasattr(_native, "SimulatedRig") and hasattr(_native, "estimate_rig_motion")),
                    reason="this build has no simulated rig or no rig motion estimate")
def test_the_motion_of_a_merged_frame_is_the_vehicles(tmp_path):
    """Two sensors on a turning vehicle (0.4 rad/s): halvex.estimate_motion of each merged frame
    gives the yaw rate within 0.2 deg/s, a moving flag per merged point; a merged frame of one
    sensor claims no turn."""
    rig = make_rig(tmp_path / "rig.json", RIG[:2])
    sim = _native.SimulatedRig(mounts=[(t, tuple(q)) for *_, t, q in RIG[:2]], clock_offsets_ns=[0, 3_000_000],
                               frame_phases_ns=[0, 2_000_000], scene="street", ego_velocity=(8.0, 0.0, 0.0),
                               yaw_rate=0.4, velocity_noise=0.02, ramps_per_frame=RAMPS)
    with contextlib.ExitStack() as stack:
        recorders = [stack.enter_context(halvex_api.HalvexRecorder(str(tmp_path / f"{name}.hlvx"),
                                                                   timestamp_filename=False))
                     for name, *_ in RIG[:2]]
        # The rear sensor's last frames are not recorded: merged frames of the front alone.
        for k in range(2 * 12):
            index, raw, _ = sim.next()
            if index == 0 or k < 2 * 9:
                recorders[index].record_frame(raw)
    with halvex.open(tmp_path, rig=rig, motion=True) as source:
        merged = list(source)
    both = [m for m in merged if m.sensors == (0, 1)]
    alone = [m for m in merged if m.sensors == (0,)]
    assert len(both) >= 8 and len(alone) >= 2
    errors = [abs(np.degrees(m.motion.angular_velocity[2] - 0.4)) for m in both]  # the drive's own yaw rate
    assert np.mean(np.array(errors) <= 0.2) >= 0.9, errors
    for m in both:
        assert len(m.motion.moving) == m.n_points
    for m in alone:
        assert m.motion.angular_velocity is None
    # The ROS 2 export's twist carries the vehicle's turn where the rig sees it, none alone.
    pytest.importorskip("rosbags")
    from rosbags.highlevel import AnyReader

    path = tmp_path / "merged.mcap"
    halvex.export(merged, path, valid_only=True, moving=True)
    with AnyReader([path]) as reader:
        twists = [reader.deserialize(raw, c.msgtype) for c, _, raw in reader.messages()
                  if c.topic == "/halvex/ego_velocity"]
    yaw_rates = {t.header.stamp.sec * 10**9 + t.header.stamp.nanosec: t.twist.angular.z for t in twists}
    assert [yaw_rates[m.time_ns] for m in both] == pytest.approx([m.motion.angular_velocity[2] for m in both])
    assert [yaw_rates[m.time_ns] for m in alone] == [0.0] * len(alone)


def test_a_sensor_that_stops_or_starts_late_leaves_the_others_going(drives, caplog):
    folder, rig, _, _ = drives
    caplog.set_level("DEBUG", logger="halvex")
    with halvex.open(folder, rig=rig) as source:
        missing = [tuple(source.rig.sensors[i].name for i in f.missing) for f in source]
        counts = source.sensor_counts
    assert missing == [("left",), ("left",), (), (), ("rear",), ("rear",), ("rear",), ("rear",)]
    assert counts == {"front": {"frames": 8, "missing": 0, "late": 0},
                      "rear": {"frames": 4, "missing": 4, "late": 0},
                      "left": {"frames": 6, "missing": 2, "late": 0}}
    said = caplog.text
    assert "rig sensor rear: no frame from merged frame 4 on" in said
    assert "rig sensor left is back from merged frame 2 on" in said


@pytest.mark.parametrize("window, expected", [
    # 2 ms: the sensors' clocks are 3 and 5 ms apart: every sensor's frame goes alone.
    (0.002, 18),
    # The default, half a frame: one merged frame per frame time.
    (None, 8),
])
def test_the_window_decides_what_is_one_merged_frame(drives, window, expected):
    folder, rig, _, _ = drives
    with halvex.open(folder, rig=rig, window=window) as source:
        frames = list(source)
    assert len(frames) == expected
    assert sum(len(f.sensors) for f in frames) == 18
    times = [f.time_ns for f in frames]
    assert times == sorted(times)


def test_sensors_a_window_apart_keep_pairing_through_jitter(tmp_path):
    """The rear sensor scans half a frame after the front, its clock jittering a millisecond
    either side of the window: each front frame keeps its rear frame, none goes alone."""
    make_rig(tmp_path / "rig.json", RIG[:2])
    offsets_ms = {"front": [0] * 12, "rear": [50 + (1 if k % 2 else -1) for k in range(12)]}
    for name, offsets in offsets_ms.items():
        with halvex_api.HalvexRecorder(str(tmp_path / f"{name}.hlvx"), timestamp_filename=False) as recorder:
            for k, offset in enumerate(offsets):
                recorder.record_frame(halvex_api.create_test_frame(
                    timestamp_seconds=1_750_000_000, timestamp_nanoseconds=(100 * k + offset) * 1_000_000,
                    frame_index=k, elevations=2, azimuths=4))
    with halvex.open(tmp_path, window=0.05) as source:
        merged = list(source)
    assert [m.sensors for m in merged] == [(0, 1)] * 12
    assert [m.frames[1].index - m.frames[0].index for m in merged] == [0] * 12


def test_merged_frames_work_where_frames_do(drives, tmp_path):
    folder, rig, _, _ = drives
    with halvex.open(folder, rig=rig) as source:
        frames = list(source)
    frame = frames[2]
    assert set(frame.to_numpy(["x", "sensor"]).dtype.names) == {"x", "sensor"}
    np.testing.assert_array_equal(frame.xyz[:, 0], frame.field("x"))
    for name in ("ply", "pcd", "csv", "npz", "las"):
        out = tmp_path / f"merged.{name}"
        if name == "las":
            pytest.importorskip("laspy")
        assert halvex.export(frames[:3], out) == sum(f.n_points for f in frames[:3])
    ply = (tmp_path / "merged.ply").read_bytes()
    assert b"property ushort sensor" in ply and b"comment sensor: " in ply
    archive = np.load(tmp_path / "merged.npz")
    np.testing.assert_array_equal(archive["frame_000002"], frame.to_numpy())
    halvex.render(frame, tmp_path / "bird.png", color="sensor")
    assert (tmp_path / "bird.png").stat().st_size > 10_000
    with pytest.raises(ValueError, match="no single range image"):
        frame.range_image()
    with pytest.raises(ValueError, match="only merged frames"):
        halvex.render(frame.frames[0], tmp_path / "one.png", color="sensor")
    with pytest.raises(TypeError, match=r"merged\.frames"):
        frame.raw  # noqa: B018


# -- live: one simulator per sensor, each on its own group and port -------------------------------

def simulator(children, name, frames, seed):
    _, group, port, _, _ = next(s for s in RIG if s[0] == name)
    return children.start([*COMMAND, "simulate", "--group", group, "--port", port, "--ramps-per-frame", RAMPS,
                           "--frames", frames, "--seed", seed], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@needs_netns
def test_live_merged_frames_go_on_when_a_sensor_starts_late_or_stops(children, tmp_path):
    rig = make_rig(tmp_path / "rig.json", RIG[:2])
    got = []
    with halvex.open(rig=rig, wait=0.2) as source:
        front = simulator(children, "front", 60, 1)  # 2 s
        time.sleep(0.5)
        rear = simulator(children, "rear", 15, 2)  # 0.5 s, then it stops
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            frame = source.next(timeout=0.5)
            if frame is not None:
                got.append((time.monotonic(), frame))
            elif front.poll() is not None and rear.poll() is not None and got and time.monotonic() - got[-1][0] > 1:
                break
        counts = source.sensor_counts
    assert front.wait() == 0 and rear.wait() == 0
    present = "".join("b" if f.sensors == (0, 1) else "f" if f.sensors == (0,) else "r" for _, f in got)
    # Front alone, then with the rear, then alone again: never held up by the rear sensor. (The
    # two simulators start at a random phase; where it falls about half a frame apart, a frame
    # may go alone at the start before the pairing settles.)
    assert present.startswith("fffff") and present.endswith("fffff"), present
    together = present[present.index("b"):present.rindex("b") + 1]
    assert len(together) >= 12 and together.count("b") >= len(together) - 2, present
    assert counts["front"]["frames"] >= 55 and counts["rear"]["frames"] >= 12, counts
    assert counts["front"]["late"] == counts["rear"]["late"] == 0, counts
    for _, frame in got:
        assert frame.missing == tuple(i for i in (0, 1) if i not in frame.sensors)
        if len(frame.sensors) == 2:
            times = [f.time_ns for f in frame.frames.values()]
            # Within the window, or a quarter beyond it for sensors that paired so before.
            assert max(times) - min(times) <= FRAME_NS // 2 + FRAME_NS // 8
    # While the rear sensor is silent the merged frames keep the front's pace (plus the wait).
    arrivals = np.diff([at for at, _ in got])
    assert np.percentile(arrivals, 90) < 0.2, arrivals


# -- a capture holding every sensor's stream ------------------------------------------------------

@pytest.fixture(scope="module")
def rig_capture(tmp_path_factory):
    """A capture of two simulators streaming side by side, made by tcpdump (an independent
    writer), and the rig of their two sensors."""
    if not IN_NETNS:
        pytest.skip("needs the private network namespace")
    tcpdump = shutil.which("tcpdump")
    if tcpdump is None:
        pytest.skip("tcpdump is not installed")
    folder = tmp_path_factory.mktemp("rig_capture")
    rig = make_rig(folder / "rig.json", RIG[:2])
    path = folder / "both.pcap"
    kids = []
    try:
        dump = subprocess.Popen([tcpdump, "-i", "lo", "-w", str(path), "-Z", "root", "-U",
                                 "--time-stamp-precision=nano", "udp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        kids.append(dump)
        assert "listening on" in dump.stderr.readline()
        sims = [subprocess.Popen([*COMMAND, *map(str, ("simulate", "--group", group, "--port", port,
                                                        "--ramps-per-frame", RAMPS, "--frames", 10, "--seed", seed))],
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
                for seed, (_, group, port, _, _) in enumerate(RIG[:2], 5)]
        kids += sims
        assert [s.wait(timeout=60) for s in sims] == [0, 0]
        time.sleep(0.3)
        dump.send_signal(signal.SIGTERM)  # SIGINT may be ignored from the start (a background job)
        dump.wait(timeout=30)
    finally:
        for kid in kids:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(kid.pid, signal.SIGKILL)
            kid.wait()
            if kid.stderr is not None:
                kid.stderr.close()
    return path, rig


def test_a_capture_of_several_streams_gives_each_sensor_its_own_frames(rig_capture):
    path, rig = rig_capture
    with halvex.open(path, rig=rig) as source:
        merged = list(source)
        stats = source.stats
    # tcpdump may begin a little after its first line or end early: no gap within, though.
    assert stats.datagrams >= 2 * 9 * RAMPS and stats.lost == 0
    for sensor in rig.sensors:
        # The frames of one sensor are those its configuration alone reads from the capture.
        with halvex.open(path, config=sensor.config) as alone:
            own = [(f.index, f.time_ns, f.n_points) for f in alone]
        mine = [(f.index, f.time_ns, f.n_points) for m in merged for i, f in m.frames.items() if i == sensor.index]
        assert mine == own and len(own) >= 9
    # The two simulators started apart, their frames up to a frame apart in phase: all but the
    # first and last few frames pair up.
    assert sum(len(m.sensors) == 2 for m in merged) >= 6, [m.sensors for m in merged]
    assert all(b.time_ns >= a.time_ns for a, b in zip(merged, merged[1:]))


# -- robotics exports: the merged cloud in the vehicle frame, each sensor's pose beside it ---------

def cloud_points(cloud):
    """The points of a decoded PointCloud2, by its own field list."""
    kinds = {2: "u1", 4: "<u2", 6: "<u4", 7: "<f4"}
    dtype = np.dtype({"names": [f.name for f in cloud.fields], "formats": [kinds[f.datatype] for f in cloud.fields],
                      "offsets": [f.offset for f in cloud.fields], "itemsize": cloud.point_step})
    return np.frombuffer(bytes(cloud.data), dtype)


def check_poses(transforms, stamp_ns):
    assert [t.child_frame_id for t in transforms] == [name for name, *_ in RIG]
    for t, (_, _, _, translation, q) in zip(transforms, RIG):
        assert t.header.frame_id == "base_link"
        assert t.header.stamp.sec * 10**9 + t.header.stamp.nanosec == stamp_ns
        got = t.transform
        np.testing.assert_allclose([got.translation.x, got.translation.y, got.translation.z], translation)
        np.testing.assert_allclose([got.rotation.w, got.rotation.x, got.rotation.y, got.rotation.z], q)


def test_ros_files_carry_the_merged_cloud_and_each_sensors_pose(drives, tmp_path):
    pytest.importorskip("rosbags")
    mcap_reader = pytest.importorskip("mcap.reader")
    from mcap_ros2.decoder import DecoderFactory
    from rosbags.highlevel import AnyReader

    folder, rig, _, _ = drives
    with halvex.open(folder, rig=rig) as source:
        frames = list(source)[:4]
    for fmt, path in (("mcap", tmp_path / "rig.mcap"), ("rosbag2", tmp_path / "bag")):
        assert halvex.export(frames, path, fmt, frame_id="base_link") == sum(f.n_points for f in frames)
        with AnyReader([path]) as reader:
            tf = next(c for c in reader.connections if c.topic == "/tf_static")
            assert tf.msgtype == "tf2_msgs/msg/TFMessage"
            # Latched, as robot_state_publisher offers it: a late subscriber still gets the poses.
            [qos] = tf.ext.offered_qos_profiles
            assert qos.durability.name == "TRANSIENT_LOCAL" and qos.reliability.name == "RELIABLE"
            [(_, _, raw)] = list(reader.messages(connections=[tf]))
            check_poses(reader.deserialize(raw, tf.msgtype).transforms, frames[0].time_ns)
            points = next(c for c in reader.connections if c.topic == "/halvex/points")
            clouds = [reader.deserialize(r, points.msgtype) for _, _, r in reader.messages(connections=[points])]
        assert len(clouds) == len(frames)
        for cloud, frame in zip(clouds, frames):
            assert cloud.header.frame_id == "base_link" and cloud.point_step == 40
            got, want = cloud_points(cloud), frame.to_numpy()
            for name in ("x", "y", "z", "velocity", "sensor"):
                np.testing.assert_array_equal(got[name], want[name])
    with open(tmp_path / "rig.mcap", "rb") as f:
        reader = mcap_reader.make_reader(f, decoder_factories=[DecoderFactory()])
        decoded = [(c.topic, m) for _, c, _, m in reader.iter_decoded_messages()]
    assert decoded[0][0] == "/tf_static"
    check_poses(decoded[0][1].transforms, frames[0].time_ns)
    assert [t for t, _ in decoded[1:]] == ["/halvex/points"] * len(frames)


def test_foxglove_and_rerun_get_each_sensors_pose(drives, tmp_path):
    pytest.importorskip("foxglove")
    pytest.importorskip("rerun")
    import pyarrow as pa
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
    from mcap.reader import make_reader
    from rerun.chunk import RrdReader

    from halvex import _rerun

    folder, rig, _, _ = drives
    with halvex.open(folder, rig=rig) as source:
        frames = list(source)[:3]
    stats = halvex.serve(halvex.open(folder, rig=rig), port=0, speed=0, mcap=tmp_path / "live.mcap",
                         frame_id="base_link")
    assert stats.frames == 8
    decoded = []
    with open(tmp_path / "live.mcap", "rb") as f:
        for schema, channel, message in make_reader(f).iter_messages():
            pool = descriptor_pool.DescriptorPool()
            for file in descriptor_pb2.FileDescriptorSet.FromString(schema.data).file:
                pool.Add(file)
            kind = message_factory.GetMessageClass(pool.FindMessageTypeByName(schema.name))
            decoded.append((channel.topic, kind.FromString(message.data)))
    poses = [m for topic, m in decoded if topic == "/tf"]
    clouds = [m for topic, m in decoded if topic == "/halvex/points"]
    assert len(poses) == len(clouds) == 8
    for pose in poses:
        assert [(t.parent_frame_id, t.child_frame_id) for t in pose.transforms] == [
            ("base_link", name) for name, *_ in RIG]
        for t, (_, _, _, translation, q) in zip(pose.transforms, RIG):
            np.testing.assert_allclose([t.translation.x, t.translation.y, t.translation.z], translation)
            np.testing.assert_allclose([t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z], q)
    assert "sensor" in [f.name for f in clouds[0].fields]
    assert clouds[0].point_stride == halvex.MERGED_POINT_DTYPE.itemsize

    assert _rerun.view(frames, str(tmp_path / "rig.rrd"), color="sensor") == 3
    chunks = {}
    for chunk in RrdReader(str(tmp_path / "rig.rrd")).stream().collect().stream().to_chunks():
        table = pa.Table.from_batches([chunk.to_record_batch()])
        wanted = [n for n in table.column_names if n.startswith("Transform3D") or n == "sensor_index"]
        chunks.setdefault(chunk.entity_path, []).append(table.select(wanted).to_pylist())
    for name, _, _, translation, (w, x, y, z) in RIG:
        [[row]] = chunks[f"/halvex/rig/{name}"]
        np.testing.assert_allclose(row["Transform3D:translation"][0], translation, rtol=1e-6)
        np.testing.assert_allclose(row["Transform3D:quaternion"][0], [x, y, z, w], atol=1e-7)
    rows = [row for table in chunks["/halvex/points"] for row in table]
    assert [len(row["sensor_index"]) for row in rows] == [f.n_valid for f in frames]


# -- the commands ---------------------------------------------------------------------------------

@needs_netns
def test_record_info_view_export_with_a_rig(children, tmp_path):
    rig_path = tmp_path / "rig.json"
    make_rig(rig_path, RIG[:2])
    out = tmp_path / "run"
    record = children.start([*COMMAND, "record", "--rig", rig_path, "-o", out, "--duration", 3],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert record.stderr.readline().startswith("recording rig of 2 sensors")
    front = simulator(children, "front", 40, 1)
    time.sleep(0.3)
    rear = simulator(children, "rear", 15, 2)
    stdout, stderr = record.communicate(timeout=60)
    assert record.returncode == 0 and front.wait() == 0 and rear.wait() == 0, stderr
    assert sorted(os.listdir(out)) == ["front.hlvx", "rear.hlvx", "rig.json"] and not (tmp_path / "run.part").exists()
    recorded = {name: int(count) for name, count in re.findall(r"^  (\w+): (\d+) frames", stdout, re.M)}
    assert recorded["front"] >= 38 and recorded["rear"] >= 13, stdout

    info = halvex_cmd("info", "--json", out)
    assert info.returncode == 0, info.stderr
    [row] = json.loads(info.stdout)["files"]
    sensors = row["sensors"]
    assert {n: s["frames"] for n, s in sensors.items()} == recorded
    # The rear sensor started late and stopped early: missing from merged frames at both ends.
    assert sensors["rear"]["missing"] >= 20 and sensors["rear"]["missing_from"][0] == 0
    text = halvex_cmd("info", out).stdout
    assert f"front: {recorded['front']} frames" in text and "missing from" in text

    picture = tmp_path / "rig.png"
    view = halvex_cmd("view", out, "-o", picture, "--frames", "15:16")
    assert view.returncode == 0 and picture.stat().st_size > 10_000, view.stderr
    export = halvex_cmd("export", "--rig", rig_path, out, "-o", tmp_path / "rig.ply", "--frames", "0:5")
    assert export.returncode == 0, export.stderr
    assert b"property ushort sensor" in (tmp_path / "rig.ply").read_bytes()[:4000]

    for args, message in (
        (["record", "--rig", rig_path, "-o", out, "--duration", 1], "exists already"),
        (["record", "--rig", rig_path, "--port", 5, "-o", tmp_path / "new", "--duration", 1], "not with --port"),
        (["export", "--rig", rig_path, "--config", rig_path, out, "-o", tmp_path / "x.ply"], "exclude each other"),
        (["info", "--rig", tmp_path / "none.json", out], "no such rig file"),
    ):
        result = halvex_cmd(*args)
        assert result.returncode in (1, 2) and message in result.stderr and "Traceback" not in result.stderr, (
            args, result.stderr)
    assert not (tmp_path / "new").exists() and not (tmp_path / "x.ply").exists()


def test_bad_rigs_and_options_are_named(drives, tmp_path):
    folder, rig, _, _ = drives
    lonely = tmp_path / "lonely"
    lonely.mkdir()
    shutil.copy(folder / "front.hlvx", lonely / "front.hlvx")
    for call, error, message in (
        (lambda: halvex.open(folder, rig=rig, window=0), ValueError, "window must be more than 0"),
        (lambda: halvex.open(folder, rig=rig, window=2.0), ValueError, "at most 1 s, got 2.0"),
        (lambda: halvex.open(folder, rig=rig, wait=-1), ValueError, "wait must be from 0 to 60"),
        (lambda: halvex.open(folder, rig=rig, group="224.0.0.1"), ValueError, "not from group"),
        (lambda: halvex.open(folder / "front.hlvx", window=0.01), ValueError, "give rig= too"),
        (lambda: halvex.open(lonely, rig=rig), FileNotFoundError, "no recording of sensor 'rear'"),
        (lambda: halvex.open(folder / "front.hlvx", rig=rig), ValueError, "per-sensor recordings"),
        (lambda: halvex.open(rig=tmp_path / "none.json"), FileNotFoundError, "no such rig file"),
        (lambda: halvex.open(rig=42), TypeError, "rig file's path or a halvex.Rig"),
    ):
        with pytest.raises(error, match=re.escape(message)):
            call()
    with halvex.open(folder, rig=rig) as source:
        merged = source.next()
    with pytest.raises(TypeError, match="odometry follows one sensor's scans"):
        next(iter(halvex.odometry(folder)))
    with pytest.raises(TypeError, match=r"deskew each of merged\.frames"):
        halvex.deskew(merged, motion=halvex.estimate_motion(merged.frames[0]))
    with pytest.raises(KeyError, match="no point field 'sensors'"):
        merged.to_numpy(["sensors"])


def test_commands_that_follow_one_sensor_refuse_a_rig_by_name(drives, tmp_path):
    folder, _, _, _ = drives
    for args, message in (
        (["export", folder, "-o", tmp_path / "o.mcap", "--odometry"], "--odometry follows one sensor"),
        (["export", folder, "-o", tmp_path / "o.ply", "--deskew"], "--deskew follows one sensor"),
        (["map", folder, "-o", tmp_path / "o.ply"], "is a rig recording: halvex map follows one sensor"),
    ):
        result = halvex_cmd(*args)
        assert result.returncode == 1 and message in result.stderr, (args, result.stderr)
        assert "Traceback" not in result.stderr and str(folder) in result.stderr, result.stderr
    assert os.listdir(tmp_path) == []
