"""HalvexRecorder, RecordStatus and HalvexPlayback on real files."""
import os
import re
import struct
import subprocess
import sys
import threading
import time

import pytest

from halvex_api import HalvexFrame, HalvexPlayback, HalvexRecorder, RecordStatus, create_test_frame

FRAME_HEADER = struct.Struct("<qiIIIH")  # one frame record's log header, 26 bytes
DATA_START = 36


def small_frame(index, seconds=0, nanoseconds=0, **kwargs):
    kwargs.setdefault("elevations", 4)
    kwargs.setdefault("azimuths", 8)
    return create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds, frame_index=index,
                             **kwargs)


def record(path, frames, **kwargs):
    kwargs.setdefault("timestamp_filename", False)
    with HalvexRecorder(str(path), **kwargs) as recorder:
        for frame in frames:
            recorder.record_frame(frame)
    return path


def records(data):
    """(offset, header fields) of every frame record in a recording's bytes."""
    out, offset = [], DATA_START
    while offset + FRAME_HEADER.size <= len(data):
        fields = FRAME_HEADER.unpack_from(data, offset)
        out.append((offset, fields))
        offset += FRAME_HEADER.size + fields[4]
    return out


def set_content_message_type(data, record_offset, message_type):
    """Rewrites the message type inside one record's encoded frame."""
    seg = record_offset + FRAME_HEADER.size + 8  # one segment after the 8-byte table

    def target(word):
        ptr = struct.unpack_from("<Q", data, seg + word * 8)[0]
        offset = struct.unpack("<i", struct.pack("<I", ptr & 0xFFFFFFFF))[0] >> 2
        return word + 1 + offset, (ptr >> 32) & 0xFFFF

    root, data_words = target(0)
    header, _ = target(root + data_words)
    struct.pack_into("<H", data, seg + header * 8, message_type)


# ------------------------------------------------------------------ recorder


def test_context_manager_finalizes_and_later_use_raises(tmp_path):
    path = tmp_path / "run.hlvx"
    with HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        assert recorder.is_active
        assert recorder.record_frame(small_frame(1)) == RecordStatus.OK
        assert repr(recorder) == "HalvexRecorder(frames_recorded=1, split_count=1, active=true)"
    assert not recorder.is_active
    assert recorder.frames_recorded == 0
    assert recorder.split_count == 0
    assert repr(recorder) == "HalvexRecorder(active=false)"
    with pytest.raises(IOError, match=r"^Recorder has already been finalized$"):
        recorder.record_frame(small_frame(2))
    assert recorder.finalize() is None  # a second finalize does nothing
    assert recorder.__exit__(None, None, None) is False
    assert path.stat().st_size > DATA_START


def test_context_manager_finalizes_when_the_block_raises(tmp_path):
    with pytest.raises(KeyError), HalvexRecorder(str(tmp_path / "run.hlvx"), timestamp_filename=False) as recorder:
        recorder.record_frame(small_frame(1))
        raise KeyError("boom")
    assert not recorder.is_active
    with HalvexPlayback() as playback:
        playback.open(str(tmp_path / "run.hlvx"))
        assert [f.frame_index for f in playback] == [1]


def test_record_status_values():
    # Each access gives a new object; statuses compare by value.
    first, second = RecordStatus.OK, RecordStatus.OK
    assert first is not second
    assert first == second
    assert RecordStatus.OK != RecordStatus.STOP
    assert RecordStatus.OK != "ok"
    assert (RecordStatus.SPLIT == 1) is False
    assert [str(s) for s in (RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.STOP)] == ["ok", "split", "stop"]
    assert [repr(s) for s in (RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.STOP)] == [
        "RecordStatus.OK", "RecordStatus.SPLIT", "RecordStatus.STOP"]
    assert RecordStatus.__doc__ == "Simple result status for recording operations"


def test_split_and_stop_statuses_and_file_names(tmp_path):
    base = tmp_path / "run.hlvx"
    recorder = HalvexRecorder(str(base), frames_per_file=2, max_total_frames=5)  # timestamped by default
    statuses = [recorder.record_frame(small_frame(i)) for i in range(7)]
    assert [str(s) for s in statuses] == ["ok", "ok", "split", "ok", "stop", "stop", "stop"]
    assert recorder.frames_recorded == 5
    assert recorder.split_count == 3
    recorder.finalize()
    names = sorted(os.listdir(tmp_path))
    assert len(names) == 3
    stamps = {re.fullmatch(r"run_(\d{8}_\d{6})\.00[0-2]\.hlvx", n).group(1) for n in names}
    assert len(stamps) == 1

    indices = []
    for name in names:
        playback = HalvexPlayback()
        playback.open(str(tmp_path / name))
        indices.append([f.frame_index for f in playback])
    assert indices == [[0, 1], [2, 3], [4]]


@pytest.mark.parametrize("kwargs, message", [
    ({"frames_per_file": 0}, "frames_per_file must be greater than 0"),
    ({"duration_per_file": 0}, "duration_per_file must be greater than 0"),
    ({"max_total_frames": 0}, "max_total_frames must be greater than 0"),
    ({"size_per_file_mb": 0}, "size_per_file must not be less than 1 MB"),
    ({"max_total_size_mb": 0}, "max_total_size must not be less than 1 MB"),
    ({"buffer_size_mb": 0}, "buffer_size should be at least 1MB for reasonable performance"),
    ({"buffer_size_mb": 65}, "buffer_size should not exceed 64MB to avoid excessive memory usage"),
    ({"frames_per_file": 5, "max_total_frames": 3}, "frames_per_file (5) cannot be greater than max_total_frames (3)"),
])
def test_validation_errors(tmp_path, kwargs, message):
    with pytest.raises(IOError) as raised:
        HalvexRecorder(str(tmp_path / "run.hlvx"), **kwargs)
    assert str(raised.value) == "RecorderConfig validation failed:\n - " + message
    assert os.listdir(tmp_path) == []


def test_bad_extension_and_none_limits(tmp_path):
    with pytest.raises(IOError, match=r"Invalid file extension '\.HLVX'"):
        HalvexRecorder(str(tmp_path / "run.HLVX"))
    recorder = HalvexRecorder(str(tmp_path / "run.bin"), timestamp_filename=False, frames_per_file=None,
                              size_per_file_mb=None, buffer_size_mb=None)
    for i in range(3):
        assert recorder.record_frame(small_frame(i)) == RecordStatus.OK
    recorder.finalize()
    assert os.listdir(tmp_path) == ["run.bin"]


def test_creation_failures(tmp_path):
    existing = tmp_path / "run.hlvx"
    existing.write_bytes(b"keep")
    with pytest.raises(IOError) as raised:
        HalvexRecorder(str(existing), timestamp_filename=False)
    assert str(raised.value) == f'Failed to create recorder: Output file "{existing}" already exists'
    assert existing.read_bytes() == b"keep"

    nested = tmp_path / "a" / "b" / "run.hlvx"
    HalvexRecorder(str(nested), timestamp_filename=False).finalize()
    assert nested.stat().st_size == DATA_START


def test_record_frame_errors(tmp_path):
    recorder = HalvexRecorder(str(tmp_path / "run.hlvx"), timestamp_filename=False, buffer_size_mb=1)
    with pytest.raises(TypeError, match="frame"):
        recorder.record_frame("not a frame")
    with pytest.raises(TypeError):
        recorder.record_frame()
    with pytest.raises(IOError, match=r"^Failed to record frame: Buffer too small$"):
        recorder.record_frame(create_test_frame(elevations=64, azimuths=512))
    assert recorder.frames_recorded == 0
    with pytest.raises(TypeError, match="frames_per_file"):
        HalvexRecorder(str(tmp_path / "x.hlvx"), frames_per_file="2")
    with pytest.raises(TypeError):
        HalvexRecorder(str(tmp_path / "y.hlvx"), frames_per_file=-1)


def test_recorder_texts():
    doc = HalvexRecorder.__init__.__doc__
    assert doc.startswith("Create a new HalvexRecorder instance\n\nArgs:\n    output_path: Base path for output")
    assert "    buffer_size_mb: Frame buffer size in MB for writing (default: 4, advanced users only)" in doc
    assert HalvexRecorder.__doc__ == (
        "Python wrapper for HalvexRecorder\n"
        "Provides interface for recording frames to disk with automatic file splitting")
    assert HalvexRecorder.record_frame.__text_signature__ == "($self, frame)"
    assert HalvexRecorder.record_frame.__doc__.startswith("Record a frame to disk\n\nArgs:\n    frame: HalvexFrame")
    assert HalvexRecorder.finalize.__doc__.startswith("Finalize the recording and close all files\n\n")
    assert HalvexRecorder.frames_recorded.__doc__ == "Get the total number of frames recorded across all files"
    assert HalvexRecorder.split_count.__doc__ == "Get the number of files created (split count)"
    assert HalvexRecorder.is_active.__doc__ == "Check if the recorder is still active (not finalized)"
    assert HalvexRecorder.__enter__.__doc__ == "Context manager entry"
    assert HalvexRecorder.__exit__.__doc__ == "Context manager exit - ensures recording is finalized"


# ------------------------------------------------------------------ playback


def test_playback_defaults_and_texts():
    playback = HalvexPlayback()
    assert repr(playback) == "HalvexPlayback(rate=None, loopback=false, filter_points=true, is_open=false)"
    assert playback.rate is None
    assert playback.loopback is False
    assert playback.is_open is False
    assert playback.frame_index == 0
    assert repr(HalvexPlayback(rate=2, loopback=True, filter_points=False)) == (
        "HalvexPlayback(rate=Some(2.0), loopback=true, filter_points=false, is_open=false)")
    assert repr(HalvexPlayback(rate=0.5)).startswith("HalvexPlayback(rate=Some(0.5),")
    assert HalvexPlayback.__doc__ == (
        "Python wrapper for HalvexPlayback\nProvides simple frame-by-frame playback control")
    assert HalvexPlayback.open.__doc__.startswith("Open a file for playback\n\nArgs:\n    file_path: Path to")
    assert HalvexPlayback.reset.__doc__ == "Reset playback to the beginning of the file"
    assert HalvexPlayback.frame_timestamp.__doc__ == "Get the current frame timestamp in seconds"
    assert HalvexPlayback.__iter__.__doc__ == "Python iterator support - returns self"
    with pytest.raises(TypeError, match="rate"):
        HalvexPlayback(rate="fast")


def test_iteration_reset_and_properties(tmp_path):
    path = record(tmp_path / "run.hlvx", [small_frame(i, 1700000000 + i, 250_000_000) for i in range(4)])
    with HalvexPlayback() as playback:
        with pytest.raises(IOError, match=r"^No file is open$"):
            playback.reset()
        playback.open(str(path))
        assert playback.is_open
        assert iter(playback) is playback
        frames = list(playback)
        assert [f.frame_index for f in frames] == [0, 1, 2, 3]
        assert all(isinstance(f, HalvexFrame) for f in frames)
        assert playback.frame_index == 4
        assert playback.frame_timestamp == pytest.approx(1700000003.25)
        assert list(playback) == []
        playback.reset()
        assert playback.frame_index == 0
        assert next(playback).frame_index == 0
    # Leaving the block changes nothing: the file stays open.
    assert playback.is_open
    assert next(playback).frame_index == 1

    with pytest.raises(IOError, match=r"No such file or directory \(os error 2\)"):
        playback.open(str(tmp_path / "missing.hlvx"))
    assert playback.is_open and playback.frame_index == 2


def test_loopback_repeats_with_restarted_index(tmp_path):
    path = record(tmp_path / "two.hlvx", [small_frame(1), small_frame(2)])
    playback = HalvexPlayback(loopback=True)
    playback.open(str(path))
    seen = []
    for frame in playback:
        seen.append((frame.frame_index, playback.frame_index))
        if len(seen) == 6:
            break
    assert seen == [(1, 1), (2, 2), (1, 1), (2, 2), (1, 1), (2, 2)]


def test_filter_points(tmp_path):
    frame = create_test_frame(drop_center=True)
    path = record(tmp_path / "center.hlvx", [frame])
    filtered = HalvexPlayback()
    filtered.open(str(path))
    got = next(filtered)
    assert got.n_points == frame.n_valid_points < 23040
    assert (got.xyz() == frame.valid_xyz()).all()
    unfiltered = HalvexPlayback(filter_points=False)
    unfiltered.open(str(path))
    assert next(unfiltered).n_points == 23040


def test_invalid_frames_are_skipped_with_a_warning(tmp_path, capfd):
    path = record(tmp_path / "mixed.hlvx", [small_frame(i) for i in range(4)])
    data = bytearray(path.read_bytes())
    recs = records(data)
    set_content_message_type(data, recs[1][0], 1)  # a PointGroup
    struct.pack_into("<H", data, recs[2][0] + 24, 7)  # log header disagrees with the content
    path.write_bytes(bytes(data))

    playback = HalvexPlayback()
    playback.open(str(path))
    assert [f.frame_index for f in playback] == [0, 3]
    assert capfd.readouterr().err == (
        "Warning: Skipping invalid frame: Unexpected message type: PointGroup, expected HalvexFrame\n"
        "Warning: Skipping invalid frame: Frame header message type (7) doesn't match frame content message type "
        "(HalvexFrame)\n")


def test_read_errors_raise_with_the_debug_text(tmp_path):
    path = record(tmp_path / "run.hlvx", [small_frame(0), small_frame(1)])
    data = bytearray(path.read_bytes())
    second = records(data)[1][0]
    (tmp_path / "cut.hlvx").write_bytes(bytes(data[:-5]))
    corrupt = bytearray(data)
    corrupt[second + FRAME_HEADER.size:second + FRAME_HEADER.size + 8] = b"\xff" * 8  # absurd segment table
    (tmp_path / "corrupt.hlvx").write_bytes(bytes(corrupt))

    playback = HalvexPlayback()
    playback.open(str(tmp_path / "cut.hlvx"))
    assert next(playback).frame_index == 0
    with pytest.raises(IOError) as raised:
        next(playback)
    assert str(raised.value).startswith('Error: IOError("failed to fill whole buffer')

    playback.open(str(tmp_path / "corrupt.hlvx"))
    assert next(playback).frame_index == 0
    with pytest.raises(IOError) as raised:
        next(playback)
    assert str(raised.value).startswith('Error: ParseError("')
    with pytest.raises(StopIteration):
        next(playback)

    (tmp_path / "bad.hlvx").write_bytes(b"NOPE" + bytes(40))
    with pytest.raises(IOError, match=r"^Invalid file signature, not a valid Halvex data log\.$"):
        playback.open(str(tmp_path / "bad.hlvx"))


def test_pacing_at_rate_two(tmp_path):
    path = record(tmp_path / "paced.hlvx", [small_frame(i, 50, i * 100_000_000) for i in range(5)])
    playback = HalvexPlayback(rate=2.0)
    playback.open(str(path))
    times = []
    for _ in playback:
        times.append(time.monotonic())
    assert len(times) == 5
    # Each wait uses the frame returned last, so the schedule starts at frame 2.
    # The schedule is kept from the start, so a late frame does not delay the next.
    since_second = [t - times[1] for t in times[2:]]
    assert all(s >= 0.05 * (k + 1) - 0.002 for k, s in enumerate(since_second)), since_second
    assert since_second[-1] < 0.35, since_second

    # Opening clears the pacing state; the first frame comes at once.
    started = time.monotonic()
    playback.open(str(path))
    next(playback)
    assert time.monotonic() - started < 0.1


def test_pacing_lets_other_threads_run(tmp_path):
    path = record(tmp_path / "slow.hlvx", [small_frame(i, 0, i * 300_000_000) for i in range(3)])
    playback = HalvexPlayback(rate=1.0)
    playback.open(str(path))
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        started = time.monotonic()
        assert len(list(playback)) == 3
        elapsed = time.monotonic() - started
    finally:
        stop.set()
        thread.join()
    assert elapsed >= 0.3
    assert sum(1 for t in ticks if started <= t <= started + elapsed) >= 10


def test_killed_writer_leaves_every_complete_frame(tmp_path):
    path = tmp_path / "killed.hlvx"
    code = (
        "import halvex_api, sys\n"
        f"r = halvex_api.HalvexRecorder({str(path)!r}, timestamp_filename=False)\n"
        "f = halvex_api.create_test_frame(elevations=32, azimuths=360)\n"
        "i = 0\n"
        "while True:\n"
        "    r.record_frame(f)\n"
        "    i += 1\n"
        "    if i == 5:\n"
        "        print('ready', flush=True)\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    record_size = FRAME_HEADER.size + records(path.read_bytes())[0][1][4]
    complete = (path.stat().st_size - DATA_START) // record_size
    assert complete >= 5
    playback = HalvexPlayback()
    playback.open(str(path))
    count = 0
    try:
        for _ in playback:
            count += 1
    except OSError as error:  # a partial last message
        assert str(error).startswith('Error: IOError("failed to fill whole buffer')
    assert count == complete
