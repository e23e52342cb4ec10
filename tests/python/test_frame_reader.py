"""The C frame reader of libhalvex.so (through ctypes) against halvex_api:
the same recorded frames, read by C and by Python, field by field."""
import ctypes
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from halvex_api import HalvexPlayback, HalvexRecorder, create_test_frame

ROOT = Path(__file__).resolve().parents[2]
LIBRARY = Path(os.environ.get("HALVEX_LIBRARY", ROOT / "build" / "capi" / "libhalvex.so"))
DEMO = Path(os.environ.get("HALVEX_DEMO", ROOT / "build" / "tools" / "halvex_demo"))


class Version(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint8) for n in ("major", "minor", "patch", "kind", "suffix")]


class Info(ctypes.Structure):
    _fields_ = [
        ("timestamp_seconds", ctypes.c_int64),
        ("timestamp_nanoseconds", ctypes.c_int32),
        ("frame_index", ctypes.c_uint32),
        ("message_type", ctypes.c_uint16),
        ("device_number", ctypes.c_uint16),
        ("device_type", ctypes.c_int8),
        ("proto_version", Version),
        ("api_version", Version),
        ("firmware_version", Version),
        ("hdl_version", Version),
        ("point_count", ctypes.c_uint32),
        ("config_length", ctypes.c_uint32),
    ]


POINT = np.dtype([("time_offset_ns", "<i4"), ("point_index", "<u4"), ("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                  ("radial_velocity", "<f4"), ("snr", "<f4"), ("reflectance", "<f4"),
                  ("noise_mean_estimate", "<f4"), ("min_ramp_snr", "<f4"), ("drop_reason", "<u2"),
                  ("reserved", "<u2")])
DEVICE_PREFIX = {-1: "SIM", 1: "KSV", 2: "RWN", 3: "PLT"}


@pytest.fixture(scope="module")
def lib():
    assert LIBRARY.exists(), f"{LIBRARY} is not built (set HALVEX_LIBRARY to use another)"
    lib = ctypes.CDLL(str(LIBRARY))
    u8p, size_p = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_size_t)
    lib.halvex_version.restype = ctypes.c_char_p
    lib.halvex_frame_read_info.argtypes = [u8p, ctypes.c_size_t, ctypes.POINTER(Info)]
    lib.halvex_frame_read_points.argtypes = [u8p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, size_p]
    lib.halvex_frame_read_config.argtypes = [u8p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, size_p]
    lib.halvex_playback_create.restype = ctypes.c_void_p
    lib.halvex_playback_create.argtypes = [ctypes.c_bool]
    lib.halvex_playback_open_file.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]
    lib.halvex_playback_next_frame.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.halvex_playback_current_frame.argtypes = [ctypes.POINTER(ctypes.c_void_p), u8p, ctypes.c_size_t]
    lib.halvex_playback_free.argtypes = [ctypes.c_void_p]
    return lib


def c_frames(lib, path):
    """Every frame of a recording as serialised bytes, from the C playback."""
    handle = ctypes.c_void_p(lib.halvex_playback_create(False))
    try:
        assert lib.halvex_playback_open_file(ctypes.byref(handle), str(path).encode()) == 1
        buffer = (ctypes.c_uint8 * (64 << 20))()
        while lib.halvex_playback_next_frame(ctypes.byref(handle)) == 1:
            n = lib.halvex_playback_current_frame(ctypes.byref(handle), buffer, len(buffer))
            assert n > 0
            yield bytes(buffer[:n])
    finally:
        lib.halvex_playback_free(handle)


def read_with_c(lib, data):
    raw = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
    info = Info()
    assert lib.halvex_frame_read_info(raw, len(data), ctypes.byref(info)) == 0
    count = ctypes.c_size_t()
    assert lib.halvex_frame_read_points(raw, len(data), None, 0, ctypes.byref(count)) == 0
    points = np.zeros(count.value, dtype=POINT)
    assert lib.halvex_frame_read_points(raw, len(data), points.ctypes.data, len(points), ctypes.byref(count)) == 0
    text = ctypes.create_string_buffer(info.config_length + 1)
    length = ctypes.c_size_t()
    assert lib.halvex_frame_read_config(raw, len(data), text, len(text), ctypes.byref(length)) == 0
    return info, points, text.value.decode()


def expect_same(lib, path):
    c_side = list(c_frames(lib, path))
    playback = HalvexPlayback(filter_points=False)
    playback.open(str(path))
    seen = total_points = 0
    for data, frame in zip(c_side, playback):
        seen += 1
        info, points, _ = read_with_c(lib, data)
        assert info.message_type == 2
        assert info.frame_index == frame.frame_index
        assert info.timestamp_seconds + info.timestamp_nanoseconds / 1e9 == pytest.approx(frame.timestamp, abs=1e-6)
        assert f"{DEVICE_PREFIX.get(info.device_type, '???')}-{info.device_number:03d}" == frame.device_id
        assert info.point_count == frame.n_points == len(points)
        total_points += len(points)
        assert np.count_nonzero(points["drop_reason"] == 1) == frame.n_valid_points
        ext = frame.points_extended()
        columns = ["x", "y", "z", "radial_velocity", "snr", "time_offset_ns", "drop_reason", "reflectance",
                   "noise_mean_estimate", "min_ramp_snr", "point_index"]
        for i, name in enumerate(columns):
            np.testing.assert_array_equal(points[name].astype(np.float32), ext[:, i], err_msg=name)
        assert not points["reserved"].any()
    assert seen == len(c_side) > 0
    assert total_points > 0


def test_version(lib):
    import halvex_api  # noqa: F401  (the module and the library come from one build)
    assert lib.halvex_version().decode().count(".") == 2


def test_test_frames_read_the_same_in_c_and_python(lib, tmp_path):
    path = tmp_path / "frames.hlvx"
    with HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for index, azimuths in enumerate([1, 40, 400]):
            recorder.record_frame(create_test_frame(timestamp_seconds=1_700_000_000 + index,
                                                    timestamp_nanoseconds=123_456, frame_index=index,
                                                    elevations=8, azimuths=azimuths, drop_center=True))
    expect_same(lib, path)


def test_live_frames_of_the_demo_read_the_same_in_c_and_python(lib, tmp_path):
    """Frames of the real pipeline: the demo's simulator streams, its client records."""
    assert DEMO.exists(), f"{DEMO} is not built (set HALVEX_DEMO to use another)"
    subprocess.run([str(DEMO), "--duration", "1.5", "--record", "4", "--output", str(tmp_path)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    recordings = sorted(tmp_path.glob("*.hlvx"))
    assert recordings
    expect_same(lib, recordings[0])
