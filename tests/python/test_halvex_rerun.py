"""Rerun: `halvex view --rerun -o run.rrd` checked by Rerun's own verifier and read
back with its Python reader (frames, points, per-point values, the sensor's time
line); and `halvex serve --rerun` opened in a real browser (headless Chromium with
software WebGL), whose screenshot shows the points in their colours."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np
import pyarrow as pa
import pytest
from rerun.chunk import RrdReader
from websockets.sync.client import connect

import halvex
import halvex_api

RERUN = [sys.executable, "-m", "rerun_cli"]
HALVEX = [sys.executable, "-m", "halvex.cli"]


@pytest.fixture(scope="module", autouse=True)
def no_analytics():
    subprocess.run([*RERUN, "analytics", "disable"], capture_output=True, timeout=60, check=True)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rerun") / "run.hlvx"
    frames = []
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(6):
            raw = halvex_api.create_test_frame(frame_index=10 + i, timestamp_seconds=1_700_000_000 + i,
                                               timestamp_nanoseconds=250_000_000, elevations=32, azimuths=96,
                                               drop_center=i % 2 == 0)
            recorder.record_frame(raw)
            frames.append(halvex.Frame(raw))
    return path, frames


def rrd_points(path):
    """Per logged frame: its sensor time, positions, colours and attached values."""
    store = RrdReader(path).stream().collect()
    rows = []
    for chunk in store.stream().to_chunks():
        if chunk.entity_path != "/halvex/points":
            continue
        table = pa.Table.from_batches([chunk.to_record_batch()])
        columns = {name: table.column(name).cast(pa.int64()) if pa.types.is_timestamp(table.column(name).type)
                   else table.column(name) for name in table.column_names}
        rows += [{name: column[i].as_py() for name, column in columns.items()} for i in range(table.num_rows)]
    return sorted(rows, key=lambda r: r["sensor"])


def test_view_rerun_writes_a_verified_rrd(recording, tmp_path):
    path, frames = recording
    out = tmp_path / "run.rrd"
    result = subprocess.run([*HALVEX, "view", path, "--rerun", "-o", out, "--color", "velocity", "--frames", "1:5"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "4 frames to" in result.stdout
    assert os.listdir(tmp_path) == ["run.rrd"]
    verify = subprocess.run([*RERUN, "rrd", "verify", out], capture_output=True, text=True, timeout=120)
    assert verify.returncode == 0, verify.stderr
    rows = rrd_points(out)
    assert len(rows) == 4
    for row, frame in zip(rows, frames[1:5]):
        expected = frame.to_numpy(valid_only=True)
        assert row["sensor"] == frame.time_ns and row["frame"] == frame.index
        positions = np.array(row["Points3D:positions"], np.float32)
        np.testing.assert_array_equal(positions, np.stack([expected["x"], expected["y"], expected["z"]], 1))
        assert len(row["Points3D:colors"]) == len(expected)
        for name in ("velocity", "snr", "range", "t"):
            np.testing.assert_array_equal(np.array(row[name]), expected[name], err_msg=name)


def test_view_rerun_errors(recording, tmp_path):
    path, _ = recording
    result = subprocess.run([*HALVEX, "view", path, "--rerun", "-o", tmp_path / "no" / "run.rrd"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "directory" in result.stderr and "does not exist" in result.stderr
    result = subprocess.run([*HALVEX, "view", path], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "give -o/--output" in result.stderr
    assert os.listdir(tmp_path) == []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """Headless Chromium driven over the DevTools protocol."""

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="halvex-chromium-")
        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
             "--window-size=1280,800", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        for line in self.proc.stderr:
            match = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
            if match:
                break
        else:
            raise RuntimeError("chromium did not start its DevTools server")
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()  # its log must not fill the pipe
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{match.group(1)}/json", timeout=30))
        self.page = next(t for t in targets if t["type"] == "page")["webSocketDebuggerUrl"]
        self.ws = None
        self.calls = 0

    def __enter__(self):
        self.ws = connect(self.page, max_size=None, open_timeout=30).__enter__()
        return self

    def __exit__(self, *exc):
        self.ws.__exit__(*exc)

    def call(self, method, **params):
        self.calls += 1
        self.ws.send(json.dumps({"id": self.calls, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.recv(timeout=60))
            if reply.get("id") == self.calls:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def screenshot(self):
        from matplotlib import image

        png = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        with tempfile.NamedTemporaryFile(suffix=".png") as f:
            f.write(png)
            f.flush()
            return (image.imread(f.name)[:, :, :3] * 255).round().astype(np.int16), png

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def test_served_web_viewer_draws_the_points_in_chromium(recording, tmp_path):
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("Debian's chromium is not installed (scripts/setup.sh --tests installs it)")
    path, _ = recording
    # The colours the points get: read back from an .rrd of the same frames.
    subprocess.run([*HALVEX, "view", path, "--rerun", "-o", tmp_path / "colours.rrd"], check=True,
                   capture_output=True, timeout=120)
    colours = np.unique(np.concatenate([np.array(r["Points3D:colors"], np.uint32) for r in rrd_points(
        tmp_path / "colours.rrd")]), axis=0)
    rgb = np.stack([(colours >> 24) & 255, (colours >> 16) & 255, (colours >> 8) & 255], 1).astype(np.int16)

    web, grpc = free_port(), free_port()
    log = open(tmp_path / "serve.log", "w+")  # noqa: SIM115 - the server's stderr for as long as it runs
    server = subprocess.Popen([*HALVEX, "serve", path, "--rerun", "--loop", "--port", str(web),
                               "--grpc-port", str(grpc)],
                              stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, text=True,
                              start_new_session=True)
    browser = None
    try:
        line = server.stdout.readline()
        match = re.search(r"(http://127\.0\.0\.1:\d+/\?url=\S+)", line)
        assert match, (line, (tmp_path / "serve.log").read_text())
        browser = Browser(chromium)
        best = 0
        with browser:
            browser.call("Page.navigate", url=match.group(1) + "&renderer=webgl")
            deadline = time.monotonic() + 150
            while time.monotonic() < deadline:
                time.sleep(3)
                pixels, png = browser.screenshot()
                scene = pixels[60:-180, 220:-320]  # the 3D view, between the panels
                near = np.zeros(scene.shape[:2], bool)
                for colour in rgb:
                    near |= np.abs(scene - colour).max(axis=2) <= 24
                best = max(best, int(near.sum()))
                if best >= 500:
                    break
        (tmp_path / "viewer.png").write_bytes(png)
        assert best >= 500, f"no points drawn in the web viewer; last screenshot: {tmp_path / 'viewer.png'}"
    finally:
        if browser is not None:
            browser.close()
        server.send_signal(signal.SIGTERM)
        try:
            server.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.communicate()
        log.close()
