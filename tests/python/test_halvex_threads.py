"""Sources used from several threads, closed while read, and left inside a wait
when the interpreter exits. Each scenario runs in a child interpreter, so a
crash shows as its exit status instead of ending the test run. Live streams and
captures need the private network namespace."""

import os
import sys
import textwrap

import pytest

import halvex
import halvex_api
from halvex import _native

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"
needs_netns = pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
RAMPS = 2048


def make_recording(path, frames=30):
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(frames):
            recorder.record_frame(halvex_api.create_test_frame(
                frame_index=i, timestamp_seconds=1_700_000_000, timestamp_nanoseconds=i * 50_000_000,
                elevations=8, azimuths=40))
    return path


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return make_recording(tmp_path_factory.mktemp("rec") / "run.hlvx")


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """A capture of the simulated sensor (12 frames) and the configuration that reads it."""
    if not IN_NETNS:
        pytest.skip("needs the private network namespace")
    base = tmp_path_factory.mktemp("cap")
    path = base / "run.pcap"
    cap = _native.Capture("0.0.0.0:47841", "224.0.0.241", "127.0.0.1", str(path))
    cap.start()
    stats = _native.simulate_sensor(group="224.0.0.241", port=47841, interface="127.0.0.1", speed=2.0,
                                    ramps_per_frame=RAMPS, frames=12, seed=5)
    cap.wait(0.3)
    cap.stop()
    assert stats["frames"] == 12 and cap.status()["datagrams"] == stats["datagrams_sent"]
    config = base / "sensor.json"
    config.write_text('{"receiver": {"multicast": {"bind_addr": "0.0.0.0:47841", "group_addr": "224.0.0.241", '
                      f'"interface_addr": "127.0.0.1"}}}}, "dsp": {{"peaks_per_frame": {RAMPS}}}}}')
    return path, config


def run_child(children, code, timeout=60):
    """Runs `code` in a child interpreter; returns its result (stdout, stderr, status)."""
    return children.run([sys.executable, "-c", textwrap.dedent(code)], timeout=timeout)


def assert_clean(result, out="ok"):
    assert result.returncode == 0, f"status {result.returncode}\n{result.stderr}"
    assert result.stdout.split() == [out], result.stdout + result.stderr
    assert "Traceback" not in result.stderr and "terminate called" not in result.stderr, result.stderr


OPEN_LIVE = {
    "sensor": 'halvex.open(group="224.0.0.242", port=47842, interface="127.0.0.1", peaks_per_frame=2048)',
    "points": 'halvex.open(group="224.0.0.243", port=47843, interface="127.0.0.1", points=True)',
}


@needs_netns
@pytest.mark.parametrize("kind", sorted(OPEN_LIVE))
def test_close_from_another_thread_ends_a_wait_with_none(children, kind):
    # Closing at different moments of the other thread's wait: before it starts, at once, during.
    result = run_child(children, f"""
        import threading, time, halvex
        for pause in (0.0, 0.001, 0.01, 0.2, 0.6):
            source = {OPEN_LIVE[kind]}
            got = []
            reader = threading.Thread(target=lambda: got.append(source.next(timeout=10)))
            reader.start()
            time.sleep(pause)
            closed_at = time.monotonic()
            source.close()
            reader.join(5)
            assert not reader.is_alive() and got == [None], (pause, got)
            assert time.monotonic() - closed_at < 3, pause
            assert source.next(timeout=1) is None and source.finished
        print("ok")
    """)
    assert_clean(result)


def iterate_from_threads(open_code, threads=3):
    """Child code: `threads` threads read one source; each frame must come exactly once."""
    return f"""
        import threading, halvex
        for attempt in range(4):
            with {open_code} as alone:
                expected = [f.index for f in alone]
            source = {open_code}
            got, errors = [], []
            def read():
                try:
                    for frame in source:
                        got.append(frame.index)
                except Exception as e:
                    errors.append(repr(e))
            readers = [threading.Thread(target=read) for _ in range({threads})]
            for r in readers:
                r.start()
            for r in readers:
                r.join(60)
            source.close()
            assert not errors, errors
            assert sorted(got) == expected and len(expected) > 5, (got, expected)
        print("ok")
    """


def test_recording_read_from_threads_gives_each_frame_once(children, recording):
    assert_clean(run_child(children, iterate_from_threads(f"halvex.open({str(recording)!r})")))


@needs_netns
def test_capture_read_from_threads_gives_each_frame_once(children, capture):
    path, config = capture
    assert_clean(run_child(children, iterate_from_threads(f"halvex.open({str(path)!r}, config={str(config)!r})")))


@needs_netns
def test_capture_closed_while_another_thread_reads(children, capture):
    path, config = capture
    result = run_child(children, f"""
        import threading, time, halvex
        for pause in (0.0, 0.0005, 0.002, 0.01):
            source = halvex.open({str(path)!r}, config={str(config)!r})
            got, errors = [], []
            def read():
                try:
                    got.extend(f.index for f in source)
                except OSError as e:
                    errors.append(e)
            reader = threading.Thread(target=read)
            reader.start()
            time.sleep(pause)
            source.close()
            reader.join(30)
            assert not reader.is_alive() and not errors, errors
            assert got == sorted(got) and source.next() is None
        print("ok")
    """)
    assert_clean(result)


# What a daemon thread is doing when the main thread ends the program.
AT_EXIT = {
    "recording paced": ("halvex.open({rec!r}, rate=0.05)", "for f in source: pass"),
    "sensor next": (OPEN_LIVE["sensor"], "source.next(timeout=None)"),
    "points next": (OPEN_LIVE["points"], "source.next(timeout=None)"),
    "capture loop": ("None", "while True: list(halvex.open({cap!r}, config={config!r}))"),
    "replay loop": ("None", "halvex.replay({cap!r}, '224.0.0.244:47844', speed=0, loop=True)"),
    "simulator": ("None", "halvex._native.simulate_sensor(group='224.0.0.245', port=47845, ramps_per_frame=2048)"),
}


@needs_netns
@pytest.mark.parametrize("case", sorted(AT_EXIT))
def test_interpreter_exit_with_a_daemon_thread_inside_a_wait(children, recording, capture, case):
    cap, config = capture
    open_code, body = (text.format(rec=str(recording), cap=str(cap), config=str(config)) for text in AT_EXIT[case])
    result = run_child(children, f"""
        import threading, time, halvex
        source = {open_code}
        def work():
            {body}
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.5)
        print("ok")
    """)
    assert_clean(result)


@pytest.mark.parametrize("timeout", [float("nan"), -1, -0.001, float("-inf"), "1", [1]])
def test_timeouts_that_are_no_number_of_seconds_are_value_errors(recording, timeout):
    with halvex.open(recording) as source:
        with pytest.raises(ValueError, match="timeout must be a number of seconds"):
            source.next(timeout=timeout)
        # an endless wait is the same as none; the frames are still there
        assert source.next(timeout=float("inf")).index == 0


@needs_netns
@pytest.mark.parametrize("timeout", [float("nan"), -1.0])
def test_native_stream_refuses_bad_timeouts(timeout):
    stream = _native.SensorStream(halvex_api.PeltraConfig())
    try:
        with pytest.raises(ValueError, match="timeout must be a number of seconds"):
            stream.next(timeout)
    finally:
        stream.close()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("kind", ["recording", "capture"])
def test_closed_sources_release_their_descriptors_at_once(request, recording, kind):
    if kind == "capture":
        if not IN_NETNS:
            pytest.skip("needs the private network namespace")
        path, config = request.getfixturevalue("capture")
        def open_one():
            return halvex.open(path, config=config)
    else:
        def open_one():
            return halvex.open(recording)
    before = open_descriptors()
    kept = []
    for _ in range(300):
        source = open_one()
        source.next()
        source.close()
        kept.append(source)  # still referenced: the descriptor must be gone anyway
    assert open_descriptors() - before < 5
    assert all(s.next() is None for s in kept)
