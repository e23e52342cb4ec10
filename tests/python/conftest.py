"""What the Python tests share: child processes that never outlive their test.

A child starts in a session of its own; when the test ends, passed or failed,
whatever is left of the child's process group is killed."""

import contextlib
import os
import signal
import subprocess

import pytest


class Children:
    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        kwargs.setdefault("start_new_session", True)
        proc = subprocess.Popen([str(a) for a in argv], **kwargs)
        self.started.append(proc)
        return proc

    def run(self, argv, timeout, **kwargs):
        """Like subprocess.run with captured text output; the child's group is killed on timeout."""
        proc = self.start(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
        out, err = proc.communicate(timeout=timeout)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def end_all(self):
        for proc in self.started:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()


@pytest.fixture
def children():
    kids = Children()
    try:
        yield kids
    finally:
        kids.end_all()
