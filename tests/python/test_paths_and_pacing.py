"""Careless and hostile input from Python: paths with a NUL in them, pacing
rates that cannot pace, and files that block when opened (a FIFO with no
writer) while other Python threads must keep running."""

import os
import subprocess
import sys
import textwrap

import pytest

from halvex_api import HalvexPlayback, HalvexRecorder, PeltraConfig

IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"

# An empty recording: prefix ("HLVX", header size 28) and a zeroed file header.
EMPTY_RECORDING = b"HLVX" + (28).to_bytes(4, "little") + bytes(28)

# What each path-taking call does with the path; the part before the NUL
# names an existing file, which a cut path would open (or, for the
# recorder, a file that a cut path would create).
NUL_PATHS = [
    ("HalvexRecorder", lambda p: HalvexRecorder(p, timestamp_filename=False), "output_path", None),
    ("PeltraConfig.from_json", PeltraConfig.from_json, "path", b"{}"),
    ("HalvexPlayback.open", lambda p: HalvexPlayback().open(p), "file_path", EMPTY_RECORDING),
    ("set_vel_corr_file", lambda p: PeltraConfig().set_vel_corr_file(p), "path", b"0,0,0,0,0,0\n" * 128),
    ("set_refl_scale_file", lambda p: PeltraConfig().set_refl_scale_file(p), "path", b"1\n" * 128),
    ("set_report_dir", lambda p: PeltraConfig().set_report_dir(p), "v", b""),
]


@pytest.mark.parametrize("call, argument, content", [c[1:] for c in NUL_PATHS], ids=[c[0] for c in NUL_PATHS])
def test_paths_with_a_nul_are_refused_as_open_refuses_them(tmp_path, call, argument, content):
    named = tmp_path / "evil.txt"
    if content is not None:
        named.write_bytes(content)
    path = str(named) + "\0.hlvx"
    with pytest.raises(ValueError):
        open(path)  # noqa: SIM115 - what Python itself does; it raises before any file is open
    with pytest.raises(ValueError, match=f"^embedded null byte in {argument}$"):
        call(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ([] if content is None else ["evil.txt"])


@pytest.mark.parametrize("rate", [0.0, -0.0, -1.0, float("nan"), float("inf"), float("-inf"), 1e-300, 9.9e-7])
def test_rates_that_cannot_pace_are_refused(rate):
    with pytest.raises(ValueError, match=r"^rate must be a finite number of at least 1e-06, got "):
        HalvexPlayback(rate=rate)


def test_finite_positive_rates_and_none_are_kept():
    assert HalvexPlayback(rate=None).rate is None
    assert HalvexPlayback(rate=0.25).rate == 0.25
    assert HalvexPlayback(rate=1e-6).rate == 1e-6


# A call that opens a FIFO blocks until a writer comes. In a child process:
# one thread makes the call while the main thread counts for a while, then
# writes the file's content into the FIFO. A call that kept the interpreter
# lock while blocked would freeze the main thread, and the child would time out.
BLOCKED_OPEN = """
    import os, sys, threading, time
    from halvex_api import *
    path, content = sys.argv[1], bytes.fromhex(sys.argv[2])
    os.mkfifo(path)
    outcome = []
    def call():
        try:
            {call}
            outcome.append("ok")
        except Exception as e:
            outcome.append(repr(e))
    threading.Thread(target=call, daemon=True).start()
    time.sleep(0.3)
    ticks, until = 0, time.monotonic() + 0.2
    while time.monotonic() < until:
        ticks += 1
    fd = os.open(path, os.O_WRONLY)
    os.write(fd, content)
    os.close(fd)
    for _ in range(100):
        if outcome:
            break
        time.sleep(0.1)
    print(ticks > 0, outcome)
"""

CLIENT_START = (
    "c = PeltraConfig(); c.set_bind_addr('0.0.0.0:47397'); c.set_group_addr('239.255.33.7'); "
    "c.set_interface_addr('127.0.0.1'); c.set_vel_corr_file(path); "
    "client = PeltraClient(c); client.start(); client.stop()"
)

BLOCKING_OPENS = [
    pytest.param("PeltraConfig.from_json(path)", b"{}", id="from_json"),
    pytest.param("HalvexPlayback().open(path)", EMPTY_RECORDING, id="HalvexPlayback.open"),
    pytest.param(
        CLIENT_START,
        b"0,0,0,0,0,0\n" * 128,
        id="PeltraClient.start with a velocity-correction file",
        marks=pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace"),
    ),
]


@pytest.mark.parametrize("call, content", BLOCKING_OPENS)
def test_opening_a_fifo_lets_other_threads_run(tmp_path, call, content):
    code = textwrap.dedent(BLOCKED_OPEN).replace("{call}", call)
    env = dict(os.environ, HALVEX_LOG_STYLE="never")
    try:
        result = subprocess.run([sys.executable, "-c", code, str(tmp_path / "fifo"), content.hex()],
                                capture_output=True, text=True, timeout=20, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the other threads froze while the file was being opened")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True ['ok']", result.stderr
