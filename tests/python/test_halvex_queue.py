"""Every frame, in order, for consumers that fall behind: live sources queue their frames by
default. A loop that stalls in bursts shorter than the queue records every frame the client
completed (compared with what the simulator sent); longer stalls lose exactly the frames the
counters report while memory stays within the queue's bound; latest_only keeps the latest-frame
behaviour. `halvex record` drains the queue, says what it lost and why, and fails when it
recorded nothing. Live tests run inside the private network namespace."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

import halvex
import halvex_api

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]
RAMPS = 2048  # 33.5 ms a frame at 1x


def simulate(group, port, frames, *extra):
    return subprocess.Popen([*COMMAND, "simulate", "--group", group, "--port", str(port), "--ramps-per-frame",
                             str(RAMPS), "--frames", str(frames), "--seed", "5", *map(str, extra)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def sent_frames(sim):
    out, err = sim.communicate(timeout=60)
    m = re.search(r"sent (\d+) frames .*, 0 lost", out)
    assert sim.returncode == 0 and m, out + err
    return int(m.group(1))


def stream_order(sent):
    """The indices of every frame the client completes from `sent` simulated frames: the
    simulator's counts 1 to `sent` (the receiver knows the ramps per frame, so the last one
    ends too)."""
    return list(range(1, sent + 1))


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def consume(source, sim, stall_every, stall_s, path=None):
    """Takes frames until the simulator has ended and the queue is empty, stalling for stall_s
    after every stall_every frames; records them when a path is given."""
    recorder = halvex_api.HalvexRecorder(str(path), timestamp_filename=False) if path else None
    frames = []
    waiting_max = 0
    while True:
        frame = source.next(timeout=0.5)
        if frame is None:
            if sim.poll() is not None:
                frame = source.next(timeout=0.5)  # the last frames may still be on their way
                if frame is None:
                    break
            else:
                continue
        frames.append(frame.index)
        if recorder is not None:
            recorder.record_frame(frame.raw)
        if len(frames) % stall_every == 0:
            time.sleep(stall_s)
            waiting_max = max(waiting_max, source.stats.frames_waiting)
    if recorder is not None:
        recorder.finalize()
    return frames, waiting_max


@needs_netns
def test_stalls_shorter_than_the_queue_lose_no_frame(tmp_path):
    path = tmp_path / "all.hlvx"
    with halvex.open(group="224.0.0.231", port=47831, interface="127.0.0.1", ramps_per_frame=RAMPS) as source:
        assert source.stats.queue_depth == halvex.DEFAULT_QUEUE_DEPTH
        sim = simulate("224.0.0.231", 47831, 60)
        # 0.3 s stalls: about 9 frames arrive meanwhile, fewer than the queue's 16
        taken, _ = consume(source, sim, stall_every=10, stall_s=0.3, path=path)
        sent = sent_frames(sim)
        stats = source.stats
    # The simulator counts its frames from 1 and the client labels the first one 0 (as offline).
    assert taken == stream_order(sent), taken
    assert (stats.frames_overflowed, stats.frames_missing, stats.frames_replaced, stats.lost) == (0, 0, 0, 0)
    with halvex.open(path, filter_points=False) as recording:
        recorded = list(recording)
    assert [f.index for f in recorded] == taken and all(f.n_valid > 1000 for f in recorded)


@needs_netns
def test_longer_stalls_lose_exactly_what_is_counted_within_the_bound():
    depth = 4
    with halvex.open(group="224.0.0.232", port=47832, interface="127.0.0.1", ramps_per_frame=RAMPS,
                     queue_depth=depth) as source:
        before = rss_bytes()
        sim = simulate("224.0.0.232", 47832, 90)
        # 0.5 s stalls: about 15 frames arrive into a queue of 4
        taken, waiting_max = consume(source, sim, stall_every=5, stall_s=0.5)
        grown = rss_bytes() - before
        sent = sent_frames(sim)
        stats = source.stats
    assert taken == sorted(set(taken)) and taken[-1] == sent
    skipped = len(set(stream_order(sent)) - set(taken))
    assert stats.frames_overflowed > 20
    assert skipped == stats.frames_overflowed + stats.frames_missing == stats.frames_lost, stats
    assert stats.frames_missing == 0 and stats.frames_replaced == 0
    assert len(taken) + stats.frames_overflowed == sent
    assert waiting_max <= depth
    # The frames are ~0.3 MB each: the ~70 dropped ones would be ~20 MB if they were kept.
    assert grown < 12e6, grown


@needs_netns
def test_latest_only_replaces_what_the_caller_did_not_take():
    with halvex.open(group="224.0.0.233", port=47833, interface="127.0.0.1", ramps_per_frame=RAMPS,
                     latest_only=True) as source:
        sim = simulate("224.0.0.233", 47833, 30)
        sent = sent_frames(sim)
        time.sleep(0.3)
        frame = source.next(timeout=1.0)
        stats = source.stats
    assert frame is not None and frame.index == sent
    assert stats.queue_depth == 0 and stats.frames_overflowed == 0
    assert stats.frames_read == 1 and stats.frames_replaced == sent - 1


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"queue_depth": 0}, "queue_depth must be a positive number of frames, got 0"),
        ({"queue_depth": -3}, "queue_depth must be a positive number of frames, got -3"),
        ({"queue_depth": 2.5}, "queue_depth must be a positive number of frames, got 2.5"),
        ({"queue_depth": 4, "latest_only": True}, "queue_depth and latest_only exclude each other"),
    ],
)
def test_bad_queue_settings_are_refused(kwargs, match):
    with pytest.raises(ValueError, match=match):
        halvex.open(group="224.0.0.234", port=47834, interface="127.0.0.1", **kwargs)


@needs_netns
def test_record_drains_the_queue_and_says_what_it_lost(tmp_path):
    out = tmp_path / "live.hlvx"
    rec = subprocess.Popen([*COMMAND, "record", "-o", str(out), "--group", "224.0.0.235", "--port", "47835",
                            "--interface", "127.0.0.1", "--ramps-per-frame", str(RAMPS), "--duration", "3"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert rec.stderr.readline().startswith("recording sensor frames")  # listening
    sent = sent_frames(simulate("224.0.0.235", 47835, 40))
    out_text, err = rec.communicate(timeout=30)
    assert rec.returncode == 0, err
    assert re.search(rf"recorded {sent} frames .*; lost 0, duplicated 0, garbage 0; frames lost 0 "
                     r"\(queue overflow 0, gaps on the wire 0, replaced 0\)", out_text), out_text
    with halvex.open(out, filter_points=False) as source:
        assert [f.index for f in source] == stream_order(sent)


@needs_netns
def test_record_with_nothing_recorded_fails(tmp_path):
    out = tmp_path / "empty.hlvx"
    result = subprocess.run([*COMMAND, "record", "-o", str(out), "--group", "224.0.0.236", "--port", "47836",
                             "--interface", "127.0.0.1", "--duration", "0.5"], capture_output=True, text=True,
                            timeout=30, check=False)
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.search(r"halvex record: error: nothing was recorded: no frame arrived in [0-9.]+ s from group "
                     r"224\.0\.0\.236, .*\(0 datagrams\); nothing recorded to ", result.stderr), result.stderr
    assert not out.exists()


@needs_netns
def test_point_stream_queues_every_frame_for_a_stalling_loop():
    # about 90 groups a frame: 2000 groups/s make 22 frames/s, 7 of them during a 0.3 s stall
    with halvex.open(points=True, group="224.0.0.237", port=47837, interface="127.0.0.1") as source:
        assert source.stats.queue_depth == halvex.DEFAULT_QUEUE_DEPTH
        sim = subprocess.Popen([*COMMAND, "simulate", "--points", "--group", "224.0.0.237", "--port", "47837",
                                "--frames", "25", "--rate", "2000", "--seed", "5"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        taken, _ = consume(source, sim, stall_every=5, stall_s=0.3)
        out, err = sim.communicate(timeout=60)
        assert sim.returncode == 0, out + err
        stats = source.stats
    # the first frame may have begun before the client joined; each later one is cut by the next
    assert len(taken) >= 20 and taken == list(range(taken[0], taken[0] + len(taken))), (taken, stats)
    assert (stats.frames_overflowed, stats.frames_missing, stats.frames_replaced) == (0, 0, 0)
