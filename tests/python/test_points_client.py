"""HalvexClient end to end: a simulated point stream on a loopback multicast
group (run inside the private network namespace)."""
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

import halvex_api

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIMULATOR = os.environ.get("HALVEX_POINTS_SIMULATOR", str(ROOT / "build" / "tools" / "points_simulator"))
GROUP = "224.0.0.93"


def simulate(port, frames=6, noise=0.03, groups_per_frame=90, first_frame=0, trailing_groups=2):
    assert os.access(SIMULATOR, os.X_OK), f"points_simulator not built at {SIMULATOR}"
    subprocess.run(
        [SIMULATOR, "--group", GROUP, "--port", str(port), "--rate", "20000", "--frames", str(frames),
         "--noise", str(noise), "--groups-per-frame", str(groups_per_frame), "--first-frame", str(first_frame),
         "--trailing-groups", str(trailing_groups), "--quiet"],
        check=True, timeout=60)
    time.sleep(0.2)


def take_all(client):
    frames = []
    while (frame := client.try_receive_frame()) is not None:
        frames.append(frame)
    return frames


def noise_count(frame):
    r = frame.spherical()[:, 0]
    return int(np.count_nonzero(r > 15.0))


def test_class_texts():
    cls = halvex_api.HalvexClient
    assert cls.__doc__ == "Python wrapper for PointsClient\nProvides simple interface for receiving frames over UDP"
    init_doc = cls.__init__.__doc__
    assert init_doc.startswith("Create a new multicast client\n\nArgs:\n    bind_addr: Local socket address")
    assert init_doc.endswith("Do NOT set disable_spn=True with Peltra Dev Kit (Fernhollow) units!")
    assert cls.__init__.__text_signature__ == (
        "(self, bind_addr, group_addr, interface_addr, filter_points=None, use_msg_stamps=None, "
        "track_timing=None, disable_spn=None)")
    assert cls.try_receive_frame.__doc__ == (
        "Try to get the latest frame if available\n\nReturns:\n"
        "    HalvexFrame if new data is available, None otherwise")
    assert cls.try_receive_frame.__text_signature__ == "(self)"


def test_noise_filter_by_default():
    client = halvex_api.HalvexClient("0.0.0.0:47501", GROUP, "127.0.0.1")
    assert client.try_receive_frame() is None
    simulate(47501, first_frame=100)
    frame = client.try_receive_frame()
    assert isinstance(frame, halvex_api.HalvexFrame)
    assert client.try_receive_frame() is None
    assert frame.frame_index == 105  # 100 is discarded; 105 is completed by the trailing groups
    assert frame.device_id == "SIM-001"
    assert 0 < frame.n_points < 90 * 32
    assert frame.n_valid_points == frame.n_points  # filter_points defaults to true
    assert noise_count(frame) == 0
    assert abs(frame.timestamp - time.time()) < 60


def test_disable_spn_keeps_noise_and_completes_frames_a_group_earlier():
    # Both clients get every datagram of the group.
    filtered = halvex_api.HalvexClient("0.0.0.0:47502", GROUP, "127.0.0.1")
    unfiltered = halvex_api.HalvexClient("0.0.0.0:47502", GROUP, "127.0.0.1", disable_spn=True)
    # Frames 0 and 1, then one group of frame 2: enough to end frame 1 for
    # the pass-through, while the noise filter still holds that group.
    simulate(47502, frames=2, trailing_groups=1)
    frame = unfiltered.try_receive_frame()
    assert frame is not None
    assert frame.frame_index == 1
    assert frame.n_points == 90 * 32
    assert noise_count(frame) > 0
    assert filtered.try_receive_frame() is None


def test_filter_points_false_keeps_rejected_points():
    client = halvex_api.HalvexClient("0.0.0.0:47503", GROUP, "127.0.0.1", filter_points=False)
    simulate(47503)
    frame = client.try_receive_frame()
    assert frame is not None
    assert frame.n_points == 90 * 32
    assert frame.n_valid_points < frame.n_points
    drop = frame.points()[:, 6]
    assert set(np.unique(drop)) <= {1.0, 16.0}
    rejected = frame.points()[drop == 16.0]
    assert len(rejected) == frame.n_points - frame.n_valid_points


def test_bad_address_raises_ioerror():
    with pytest.raises(IOError, match=r"^Failed to create client: "):
        halvex_api.HalvexClient("not an address", GROUP, "127.0.0.1")
    with pytest.raises(OSError, match=r"^Failed to create client: invalid IPv4 address syntax$"):
        halvex_api.HalvexClient("0.0.0.0:47504", "nonsense", "127.0.0.1")
    with pytest.raises(TypeError):
        halvex_api.HalvexClient("0.0.0.0:47504", GROUP, "127.0.0.1", filter_points="yes")


def test_release_logs_the_drop_report():
    code = (
        "import halvex_api\n"
        "halvex_api.init_halvex_logging()\n"
        f"c = halvex_api.HalvexClient('0.0.0.0:47505', '{GROUP}', '127.0.0.1')\n"
        "del c\n"
        "print('released')\n")
    env = dict(os.environ, HALVEX_LOG="info", HALVEX_LOG_STYLE="never")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "released"
    lines = [line.split("] ", 1)[1] for line in result.stderr.splitlines() if "points_client::points_client]" in line]
    assert lines == ["PointsClient shutting down", "Total processed frames: 0", "Total processed point groups: 0",
                     "No dropped frames", "No dropped point groups"]
