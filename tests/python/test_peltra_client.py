"""PeltraConfig and PeltraClient from Python: names, docstrings and
signatures, setters, errors, and the client end to end against the sensor
simulator streaming into a multicast group (inside the private network
namespace)."""

import inspect
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from halvex_api import PeltraClient, PeltraConfig

REPO = pathlib.Path(__file__).resolve().parents[2]
SIMULATOR = pathlib.Path(os.environ.get("HALVEX_SIMULATOR", REPO / "build" / "tools" / "peltra_simulator"))
IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_network = pytest.mark.skipif(
    not (IN_NETNS and SIMULATOR.exists()), reason="needs the private network namespace and the simulator"
)

RAMPS_PER_FRAME = 2048  # about 30 frames per second


def stream_config(group, port):
    config = PeltraConfig()
    config.set_bind_addr(f"0.0.0.0:{port}")
    config.set_group_addr(group)
    config.set_interface_addr("127.0.0.1")
    config.set_peaks_per_frame(RAMPS_PER_FRAME)
    return config


class Simulator:
    def __init__(self, group, port, *extra):
        self.proc = subprocess.Popen(
            [str(SIMULATOR), "--group", f"{group}:{port}", "--ramps-per-frame", str(RAMPS_PER_FRAME), *extra],
            stdout=subprocess.DEVNULL,
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def poll(client, seconds, interval=0.005):
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        frame = client.try_receive_frame()
        if frame is not None:
            frames.append(frame)
        time.sleep(interval)
    return frames


# --- names, docstrings, signatures -------------------------------------------------------------

SETTER_DOCS = {
    "set_bind_addr": ("v", 'Set the UDP bind address including port (e.g. "0.0.0.0:5678")'),
    "set_group_addr": ("v", 'Set the multicast group address (e.g. "224.0.0.0")'),
    "set_interface_addr": ("v", 'Set the network interface address (e.g. "0.0.0.0" for default)'),
    "set_batch_size": ("v", "Maximum number of peaks messages per batch before flushing to the pipeline."),
    "set_recv_buffer_size": ("v", "Size of the pre-allocated UDP receive buffer in bytes."),
    "set_receiver_channel_capacity": ("v", "Channel capacity for batched messages from receiver to pipeline."),
    "set_use_msg_timestamp": ("v", "Use timestamps from received packets instead of system time on receipt."),
    "set_peaks_per_frame": ("v", "Number of peaks sampled per frame.\nOmit calling this setter to use the sensor default."),
    "set_pfa": ("v", "Probability of False Alarm for optional SNR thresholding.\nRecommended range: [1e-6, 1e-3]."),
    "set_real_only_channels": ("channels", "Channel indices (0-7) that use real-only FFT.\nOmitted channels use complex FFT (default)."),
    "set_vel_corr_file": ("path", "Path to velocity correction coefficients file (CSV: 128 rows \u00d7 6 columns)."),
    "set_vel_corr_factor": ("v", "Velocity correction multiplier."),
    "set_refl_scale_file": ("path", "Path to reflectance scale factors file (CSV: 128 values, one per elevation)."),
    "set_bandwidth_hz": ("v", "Chirp sweep bandwidth in Hz."),
    "set_elevation_fov_deg": ("v", "Elevation field of view in degrees."),
    "set_force_positive_range": ("v", "[DEBUG] Force always-positive range output.\nWARNING: Temporary Peltra development flag \u2014 do not use in production."),
    "set_discard_first_n_peaks": ("v", "[DEBUG] Discard the first N peaks based on ramp_count (0-indexed).\nWARNING: Debug feature for Peltra dev line scanner mode."),
    "set_range_min": ("v", "Minimum range filter in meters."),
    "set_range_max": ("v", "Maximum range filter in meters."),
    "set_doppler_min": ("v", "Minimum Doppler filter in m/s."),
    "set_doppler_max": ("v", "Maximum Doppler filter in m/s."),
    "set_azimuth_deg_min": ("v", "Minimum azimuth filter in degrees."),
    "set_azimuth_deg_max": ("v", "Maximum azimuth filter in degrees."),
    "set_elevation_deg_min": ("v", "Minimum elevation filter in degrees."),
    "set_elevation_deg_max": ("v", "Maximum elevation filter in degrees."),
    "set_spatial_range_threshold": ("v", "Range threshold for spatial outlier filter in meters."),
    "set_spatial_doppler_threshold": ("v", "Doppler threshold for spatial outlier filter in m/s."),
    "set_spatial_min_neighbors": ("v", "Minimum number of neighbors for a point to pass the spatial outlier filter."),
    "set_missing_elevations": ("v", "Missing elevation indices to interpolate (must be even: 0, 2, 4, \u2026 254).\nSetting this enables elevation interpolation. Default: disabled (empty list)."),
    "set_interp_range_threshold": ("v", "Range threshold for elevation interpolation in meters."),
    "set_interp_doppler_threshold": ("v", "Doppler threshold for elevation interpolation in m/s."),
    "set_mirror_peaks": ("v", "Enable multicast mirroring of raw peaks for external logging."),
    "set_mirror_group_addr": ("v", 'Multicast group address for peaks mirroring (e.g. "224.0.0.1:5555").'),
    "set_mirror_bind_addr": ("v", 'Bind address for the peaks mirror sender (e.g. "127.0.0.1:0").'),
    "set_keep_invalid_points": ("v", "Keep invalid points (drop_reason != Success) in the assembled point cloud.\nDefault: false (invalid points are filtered out)."),
    "set_eval_mode": ("v", "Enable timing and drop statistics evaluation with generated reports."),
    "set_report_dir": ("v", 'Directory for evaluation report files. Only used when eval mode is enabled.\nDefault: "./reports"'),
}


@pytest.mark.parametrize("name", sorted(SETTER_DOCS))
def test_setter_names_docstrings_and_signatures(name):
    arg, doc = SETTER_DOCS[name]
    method = getattr(PeltraConfig, name)
    assert method.__doc__ == doc
    assert method.__text_signature__ == f"($self, {arg})"
    assert list(inspect.signature(method).parameters) == [arg]


def test_class_docstrings_and_signatures():
    assert PeltraConfig.__doc__.endswith(
        "Configuration for the Peltra LiDAR pipeline.\n\nConstruct either from a JSON file or with defaults and setters."
    )
    assert str(inspect.signature(PeltraConfig)) == "()"
    assert str(inspect.signature(PeltraClient)) == "(config)"
    assert "Python client for receiving frames from a Peltra LiDAR sensor.\n\nExample:\n    config = PeltraConfig()\n" in PeltraClient.__doc__
    assert "    while client.is_running():\n        frame = client.try_receive_frame()\n        if frame:\n            process(frame)\n    client.stop()" in PeltraClient.__doc__
    assert PeltraConfig.from_json.__text_signature__ == "(path)"
    assert PeltraConfig.from_json.__doc__ == (
        "Load a PeltraConfig from a JSON file.\nMissing fields default to their standard values.\n\n"
        'Example:\n    config = PeltraConfig.from_json("config.json")\n    client = PeltraClient(config)'
    )
    docs = {
        "start": "Start receiving and processing data.",
        "stop": "Stop receiving and processing data. Safe to call multiple times.\nThe client can be restarted by calling start() again.",
        "is_running": "Returns true if the client is running and no OS shutdown has been requested.",
        "try_receive_frame": "Try to get the latest assembled frame if one is available.\n\nReturns:\n    HalvexFrame if a new frame is available, None otherwise.\n    Logs a warning if frames were dropped since the last call.",
        "wait_for_shutdown": "Block the calling thread until an OS shutdown signal or stop() is called.",
    }
    for name, doc in docs.items():
        method = getattr(PeltraClient, name)
        assert method.__doc__ == doc
        assert method.__text_signature__ == "($self)"


# --- configuration -----------------------------------------------------------------------------


def test_from_json_missing_file_raises_value_error():
    with pytest.raises(ValueError, match=r"^Failed to read config file: /nonexistent/peltra\.json$"):
        PeltraConfig.from_json("/nonexistent/peltra.json")


def test_from_json_loads_a_partial_file(tmp_path):
    path = tmp_path / "config.json"
    path.write_text('{"receiver": {"batch_size": 64}, "dsp": {"pfa": null}}')
    assert isinstance(PeltraConfig.from_json(str(path)), PeltraConfig)
    path.write_text('{"recever": {}}')
    with pytest.raises(ValueError, match=r"^Failed to parse config file: "):
        PeltraConfig.from_json(str(path))
    path.write_text('{"receiver": {"batch_size": 1}}')
    with pytest.raises(ValueError) as err:
        PeltraConfig.from_json(str(path))
    assert str(err.value) == "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"


def test_client_creation_validates_and_opens_nothing():
    config = PeltraConfig()
    client = PeltraClient(config)  # no socket yet: creation never touches the network
    assert not client.is_running()
    assert client.try_receive_frame() is None
    client.wait_for_shutdown()  # never started: returns at once
    client.stop()

    config.set_batch_size(1)
    with pytest.raises(IOError) as err:
        PeltraClient(config)
    assert str(err.value) == (
        "Failed to create PeltraClient: batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"
    )
    config.set_batch_size(32)
    config.set_missing_elevations([2, 3])
    with pytest.raises(OSError, match=r"^Failed to create PeltraClient: Elevation index 3 must be even$"):
        PeltraClient(config)
    config.set_missing_elevations([])
    PeltraClient(config)


# Hostile and careless files: each is refused with a message naming the fault
# and its place, quoting at most a readable excerpt of the input, and reading
# it costs memory in proportion to what a configuration holds.
HOSTILE_FILES = [
    ("nul after an empty object", b'{}\0{"receiver": {"batch_size": 1}}',
     "invalid character U+0000 (NUL) at line 1, column 3"),
    ("129 missing elevations", b'{"elevation_interp": {"missing_elevations": [' + b", ".join([b"2"] * 129) + b"]}}",
     "invalid length: more than 128 elements, expected at most 128 elevation indices at line 1, column 431"),
    ("2 MB of missing elevations",
     b'{"elevation_interp": {"missing_elevations": [' + b", ".join([b"2"] * 700_000) + b"]}}",
     "file is larger than 1048576 bytes"),
    ("a long unknown key", b'{"' + b"k" * 500_000 + b'": 1}',
     "unknown field `" + "k" * 64 + "\u2026[499936 more bytes]`, expected `receiver`, `dsp`, `bounds`, "
     "`spatial_filter`, `elevation_interp`, `mirror`, `frame_assembler`, `eval`, `sdl` at line 1, column 500003"),
    ("a number of nearly a million digits", b'{"receiver": {"batch_size": ' + b"9" * 1_000_000 + b"}}",
     "number overflow parsing '" + "9" * 64 + "\u2026[999936 more bytes]' at line 1, column 1000029"),
]


@pytest.mark.parametrize("name,content,cause", HOSTILE_FILES, ids=[c[0] for c in HOSTILE_FILES])
def test_from_json_refuses_hostile_files_with_a_short_message(tmp_path, name, content, cause):
    path = tmp_path / "config.json"
    path.write_bytes(content)
    with pytest.raises(ValueError) as err:
        PeltraConfig.from_json(str(path))
    prefix = "Failed to read config file: " if "larger" in cause else "Failed to parse config file: "
    assert str(err.value) == prefix + str(path)
    # The Error line carries the whole chain, cut to a readable length.
    result = run_python(
        f"""
        import halvex_api
        halvex_api.init_halvex_logging()
        try:
            halvex_api.PeltraConfig.from_json({str(path)!r})
        except ValueError:
            pass
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stderr.rstrip("\n").endswith(prefix + str(path) + ": " + cause), result.stderr[-2000:]
    assert len(result.stderr) < 1000


@pytest.mark.parametrize(
    "setter,value,message",
    [
        ("set_batch_size", 10**8, "batch_size must be at most 65536 (the ramps of a frame and its heartbeat), got 100000000"),
        ("set_recv_buffer_size", 2**20, "recv_buffer_size must be at most 65536 bytes (the largest UDP datagram), got 1048576"),
        ("set_receiver_channel_capacity", 10**11,
         "channel_capacity must be at most 32768 batches of 32 messages (a full channel may hold 1048576 messages), "
         "got 100000000000"),
        ("set_receiver_channel_capacity", 2**64 - 1,
         "channel_capacity must be at most 32768 batches of 32 messages (a full channel may hold 1048576 messages), "
         "got 18446744073709551615"),
    ],
)
def test_values_that_cannot_work_are_refused_naming_the_field(setter, value, message):
    config = PeltraConfig()
    getattr(config, setter)(value)
    with pytest.raises(OSError) as err:
        PeltraClient(config)
    assert str(err.value) == "Failed to create PeltraClient: " + message


def test_setters_convert_their_arguments():
    config = PeltraConfig()
    with pytest.raises(TypeError):
        config.set_spatial_min_neighbors(300)
    with pytest.raises(TypeError):
        config.set_batch_size(-1)
    with pytest.raises(TypeError):
        config.set_bind_addr(5)
    with pytest.raises(TypeError):
        config.set_missing_elevations("abc")
    with pytest.raises(TypeError):
        config.set_real_only_channels("01")
    with pytest.raises(TypeError):
        config.set_peaks_per_frame(70000)
    config.set_spatial_min_neighbors(255)
    config.set_batch_size(2**64 - 1)
    config.set_missing_elevations((2, 4))
    config.set_real_only_channels([0, 1, 2, 3, 4, 5, 6, 7, 0, 1])


def run_python(code, timeout=60):
    env = dict(os.environ, HALVEX_LOG_STYLE="never")
    env.pop("HALVEX_LOG", None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_bad_channel_indices_only_warn():
    result = run_python(
        """
        import halvex_api
        halvex_api.init_halvex_logging()
        c = halvex_api.PeltraConfig()
        c.set_real_only_channels([1, 9, 3])
        c.set_real_only_channels([1, 2, 3, 4, 5, 6, 7, 0, 1, 12])
        """
    )
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stderr.splitlines() if "peltra_client::py::config_py" in line]
    assert len(lines) == 2
    assert lines[0].endswith("] set_real_only_channels: invalid channel index 9 (must be 0-7), ignored")
    assert lines[1].endswith("] set_real_only_channels: invalid channel index 12 (must be 0-7), ignored")
    assert " WARN " in lines[0]


# --- end to end --------------------------------------------------------------------------------


def scene_distance_ok(frame):
    """Points lie on the corridor (ground z=-1.5, walls y=+-8, end wall x=45) or
    on one of the moving spheres (radius 1 to 1.2, within the corridor)."""
    xyz = frame.xyz()
    if len(xyz) == 0:
        return 0, 0
    x, y, z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    on_plane = (np.abs(z + 1.5) < 0.02) | (np.abs(np.abs(y) - 8.0) < 0.02) | (np.abs(x - 45.0) < 0.02)
    return int(on_plane.sum()), len(xyz)


@needs_network
def test_frames_arrive_on_the_scene_and_moving_objects_show_velocity():
    config = stream_config("239.255.40.1", 47401)
    client = PeltraClient(config)
    with Simulator("239.255.40.1", 47401, "--noise", "0.003"):
        client.start()
        assert client.is_running()
        frames = poll(client, 1.5)
        client.stop()
    assert not client.is_running()
    assert len(frames) >= 30  # 29.8 frames per second, minus what a busy machine makes the poller miss
    indices = [f.frame_index for f in frames[1:]]
    assert indices == list(range(indices[0], indices[0] + len(indices)))
    planes = total = 0
    moving = 0
    full = 0
    for frame in frames[1:]:
        on, n = scene_distance_ok(frame)
        planes += on
        total += n
        assert frame.n_points == frame.n_valid_points
        # Nearly all 8 x 1024 points survive, unless a busy machine lost datagrams.
        full += frame.n_points > 8 * 1024 * 0.95
        v = frame.xyzv()
        moving += int((np.abs(v[:, 3]) > 0.5).sum())
    # Nearly every point is on a plane; the rest on the spheres, never noise.
    assert full >= 0.8 * (len(frames) - 1)
    assert planes / total > 0.9
    assert moving > 100


@needs_network
def test_start_twice_stop_twice_restart():
    client = PeltraClient(stream_config("239.255.40.2", 47402))
    with Simulator("239.255.40.2", 47402):
        client.start()
        with pytest.raises(IOError, match=r"^Failed to start PeltraClient: Client is already running$"):
            client.start()
        assert client.is_running()
        assert poll(client, 0.3)
        client.stop()
        client.stop()
        assert not client.is_running()
        client.start()
        assert poll(client, 0.4)
        client.stop()


@needs_network
def test_failed_start_raises_and_leaves_the_client_stopped():
    config = stream_config("239.255.40.3", 47403)
    config.set_interface_addr("10.78.0.1")  # no such interface address
    client = PeltraClient(config)
    with pytest.raises(IOError, match=r"^Failed to start PeltraClient: "):
        client.start()
    assert not client.is_running()
    assert client.try_receive_frame() is None


@needs_network
def test_slow_reader_gets_the_newest_frame():
    client = PeltraClient(stream_config("239.255.40.4", 47404))
    with Simulator("239.255.40.4", 47404):
        client.start()
        frames = poll(client, 1.2, interval=0.3)
        client.stop()
    assert len(frames) >= 2
    gaps = [b.frame_index - a.frame_index for a, b in zip(frames, frames[1:])]
    assert all(g >= 5 for g in gaps[1:])


@needs_network
def test_sigterm_ends_the_run_and_wait_for_shutdown_without_killing_the_process():
    result = run_python(
        """
        import os, signal, threading, time
        import halvex_api
        halvex_api.init_halvex_logging()
        c = halvex_api.PeltraConfig()
        c.set_bind_addr("0.0.0.0:47405")
        c.set_group_addr("239.255.40.5")
        c.set_interface_addr("127.0.0.1")
        client = halvex_api.PeltraClient(c)
        client.start()
        assert client.is_running()
        ticks = []
        t = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.01) for _ in range(20)])
        t.start()
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGTERM)).start()
        client.wait_for_shutdown()
        t.join()
        assert not client.is_running()
        assert len(ticks) == 20  # other threads ran while waiting
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.3)
        client.stop()
        print("alive")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "alive"
    assert result.stderr.count("Received SIGTERM (kill/systemctl stop)") == 1
    assert "Pipeline shutdown signal received" in result.stderr


@needs_network
def test_wait_for_shutdown_returns_when_another_thread_stops_the_client():
    import threading

    client = PeltraClient(stream_config("239.255.40.6", 47406))
    client.start()
    threading.Timer(0.3, client.stop).start()
    started = time.monotonic()
    client.wait_for_shutdown()
    assert 0.2 < time.monotonic() - started < 3
    assert not client.is_running()
