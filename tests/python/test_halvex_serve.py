"""halvex serve with Foxglove, run as users run it: a WebSocket client of its own
(websockets, subprotocol foxglove.sdk.v1) gets the advertisement of the
foxglove.PointCloud channel, subscribes and decodes frames with protobuf from the
advertised descriptor; a client that drops mid-frame; the MCAP written beside; a
source that ends; a port in use; bad options; both stop signals."""

import asyncio
import base64
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest
import websockets
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from mcap.reader import make_reader

import halvex
import halvex_api

COMMAND = [sys.executable, "-m", "halvex.cli", "serve"]
SUBPROTOCOL = "foxglove.sdk.v1"


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Five frames 0.1 s apart, 64 x 256 points (about 0.9 MB each on the wire)."""
    path = tmp_path_factory.mktemp("serve") / "run.hlvx"
    frames = {}
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(5):
            raw = halvex_api.create_test_frame(frame_index=i, timestamp_seconds=1_700_000_000,
                                               timestamp_nanoseconds=i * 100_000_000 + 7, elevations=64,
                                               azimuths=256, drop_center=i % 2 == 1)
            recorder.record_frame(raw)
            frames[halvex.Frame(raw).time_ns] = halvex.Frame(raw)
    return path, frames


class Serve:
    """`halvex serve` in a subprocess; stopped and reaped whatever happens."""

    def __init__(self, *args):
        self.log = tempfile.TemporaryFile("w+")  # noqa: SIM115 - read at the end: a pipe could fill meanwhile
        self.proc = subprocess.Popen([*COMMAND, *map(str, args)], stdout=subprocess.PIPE, stderr=self.log,
                                     stdin=subprocess.DEVNULL, text=True, start_new_session=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def url(self, timeout=60):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "the server printed nothing"
        line = self.proc.stdout.readline()
        match = re.search(r"ws://127\.0\.0\.1:(\d+)", line)
        assert match, line
        return match.group(0)

    def finish(self, signum=None, timeout=60):
        if signum is not None:
            self.proc.send_signal(signum)
        out, _ = self.proc.communicate(timeout=timeout)
        self.log.seek(0)
        return self.proc.returncode, out, self.log.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.log.close()


def message_class(schema_name, schema_b64):
    files = descriptor_pb2.FileDescriptorSet.FromString(base64.b64decode(schema_b64))
    pool = descriptor_pool.DescriptorPool()
    for file in files.file:
        pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(schema_name))


def points_of(cloud):
    """The points, typed from the message's own fields (Foxglove's numeric type codes)."""
    types = {1: "u1", 2: "i1", 3: "<u2", 4: "<i2", 5: "<u4", 6: "<i4", 7: "<f4", 8: "<f8"}
    dtype = np.dtype({"names": [f.name for f in cloud.fields], "formats": [types[f.type] for f in cloud.fields],
                      "offsets": [f.offset for f in cloud.fields], "itemsize": cloud.point_stride})
    return np.frombuffer(cloud.data, dtype)


def check_cloud(cloud, time_ns, frames):
    assert cloud.timestamp.seconds * 1_000_000_000 + cloud.timestamp.nanos == time_ns
    frame = frames[time_ns]
    assert cloud.frame_id == "halvex"
    assert (cloud.pose.orientation.x, cloud.pose.orientation.y, cloud.pose.orientation.z,
            cloud.pose.orientation.w) == (0, 0, 0, 1)
    assert [f.name for f in cloud.fields] == list(halvex.POINT_FIELDS)
    points = points_of(cloud)
    expected = frame.to_numpy()
    for name in halvex.POINT_FIELDS:
        np.testing.assert_array_equal(points[name], expected[name], err_msg=name)


async def advertised_channel(ws):
    while True:
        message = json.loads(await ws.recv())
        if message["op"] == "advertise":
            channels = [c for c in message["channels"] if c["schemaName"] == "foxglove.PointCloud"]
            if channels:
                return channels[0]


async def subscribed(url, subscription):
    ws = await websockets.connect(url, subprotocols=[SUBPROTOCOL], max_size=None)
    assert ws.subprotocol == SUBPROTOCOL
    channel = await advertised_channel(ws)
    assert (channel["topic"], channel["encoding"], channel["schemaEncoding"]) == (
        "/halvex/points", "protobuf", "protobuf")
    await ws.send(json.dumps({"op": "subscribe", "subscriptions": [{"id": subscription, "channelId": channel["id"]}]}))
    return ws, channel


async def next_frame(ws, subscription):
    while True:
        message = await ws.recv()
        if isinstance(message, bytes) and message[0] == 0x01:
            got, time_ns = struct.unpack_from("<IQ", message, 1)
            assert got == subscription
            return time_ns, message[13:]


def test_client_gets_frames_a_dropped_client_harms_no_one(recording, tmp_path):
    path, frames = recording
    mcap = tmp_path / "live.mcap"

    async def clients(url):
        ws, channel = await subscribed(url, 7)
        cloud_type = message_class(channel["schemaName"], channel["schema"])
        for _ in range(2):
            time_ns, payload = await next_frame(ws, 7)
            check_cloud(cloud_type.FromString(payload), time_ns, frames)
        await ws.close()
        # A client that stops reading once a frame has begun, until the server is stuck
        # in the middle of writing one to it, then drops the connection.
        dropped, _ = await subscribed(url, 1)
        await next_frame(dropped, 1)
        dropped.transport.pause_reading()
        await asyncio.sleep(1.0)
        dropped.transport.abort()
        ws, _ = await subscribed(url, 2)
        time_ns, payload = await next_frame(ws, 2)
        check_cloud(cloud_type.FromString(payload), time_ns, frames)
        await ws.close()

    with Serve(path, "--port", 0, "--loop", "--mcap", mcap) as server:
        asyncio.run(asyncio.wait_for(clients(server.url()), 120))
        status, out, err = server.finish(signal.SIGTERM)
    assert status == 0, err
    served = int(re.search(r"served (\d+) frames", out).group(1))
    assert sorted(os.listdir(tmp_path)) == ["live.mcap"]
    with open(mcap, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        (channel,) = summary.channels.values()
        schema = summary.schemas[channel.schema_id]
        assert (channel.topic, channel.message_encoding, schema.name) == ("/halvex/points", "protobuf",
                                                                           "foxglove.PointCloud")
        assert summary.statistics.message_count == served
        cloud_type = message_class(schema.name, base64.b64encode(schema.data))
        for _, _, message in reader.iter_messages():
            check_cloud(cloud_type.FromString(message.data), message.log_time, frames)


def test_a_source_that_ends_ends_serving(recording, tmp_path):
    path, frames = recording
    mcap = tmp_path / "all.mcap"
    with Serve(path, "--port", 0, "--speed", 0, "--mcap", mcap, "--valid-only", "--frame-id", "front") as server:
        status, out, err = server.finish()
    assert status == 0, err
    assert "served 5 frames in 1 pass(es)" in out
    with open(mcap, "rb") as f:
        reader = make_reader(f)
        schema = next(iter(reader.get_summary().schemas.values()))
        cloud_type = message_class(schema.name, base64.b64encode(schema.data))
        clouds = [(m.log_time, cloud_type.FromString(m.data)) for _, _, m in reader.iter_messages()]
    assert [t for t, _ in clouds] == sorted(frames)
    for time_ns, cloud in clouds:
        assert cloud.frame_id == "front"
        np.testing.assert_array_equal(points_of(cloud), frames[time_ns].to_numpy(valid_only=True))


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signals_end_serving_cleanly(recording, tmp_path, signum):
    path, _ = recording
    with Serve(path, "--port", 0, "--loop", "--mcap", tmp_path / "run.mcap") as server:
        server.url()
        time.sleep(0.3)  # some frames out
        status, out, err = server.finish(signum)
    assert status == 0, err
    assert re.search(r"served \d+ frames", out)
    assert os.listdir(tmp_path) == ["run.mcap"]
    with open(tmp_path / "run.mcap", "rb") as f:
        assert make_reader(f).get_summary() is not None  # complete: the summary is there


def listening_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


@pytest.mark.parametrize(
    "args",
    [["--port", "BUSY", "--mcap", "x.mcap"], ["--rerun", "--port", "BUSY"],
     ["--rerun", "--port", 0, "--grpc-port", "BUSY"]],
    ids=["foxglove", "rerun web viewer", "rerun grpc"],
)
def test_a_port_in_use_is_named(recording, tmp_path, args):
    path, _ = recording
    with listening_port() as busy:
        port = busy.getsockname()[1]
        args = [port if a == "BUSY" else tmp_path / a if str(a).endswith(".mcap") else a for a in args]
        with Serve(path, *args) as server:
            status, _, err = server.finish()
    assert status == 1
    assert re.search(rf"halvex serve: error: cannot serve .*\b{port}\b", err.strip().splitlines()[-1]), err
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--speed", "-1"], r"speed must be 0 \(as fast as possible\) or positive, not -1"),
        (["--rerun", "--mcap", "x.mcap"], r"--mcap writes the Foxglove channel"),
        (["--mcap", "/nonexistent-dir/x.mcap"], r"cannot write /nonexistent-dir/x\.mcap"),
        (["--group", "224.0.0.5"], r"are for live streams, not for .*run\.hlvx"),
    ],
)
def test_bad_options_are_one_line_errors(recording, args, message):
    path, _ = recording
    with Serve(path, "--port", 0, *args) as server:
        status, _, err = server.finish()
    assert status == 1 and re.search(message, err) and len(err.strip().splitlines()) == 1, err


def test_missing_source_file_is_named(tmp_path):
    with Serve(tmp_path / "gone.hlvx", "--port", 0) as server:
        status, _, err = server.finish()
    assert status == 1 and "no such file" in err and "gone.hlvx" in err


@pytest.mark.skipif(os.environ.get("HALVEX_IN_NETNS") != "1", reason="needs the private network namespace")
def test_a_live_point_stream_is_served():
    group, port = "224.0.0.241", 47841

    async def one_cloud(url):
        ws, channel = await subscribed(url, 3)
        time_ns, payload = await next_frame(ws, 3)
        await ws.close()
        return time_ns, message_class(channel["schemaName"], channel["schema"]).FromString(payload)

    with Serve("--points", "--group", group, "--udp-port", port, "--interface", "127.0.0.1", "--port", 0) as server:
        url = server.url()
        simulator = subprocess.Popen([sys.executable, "-m", "halvex.cli", "simulate", "--points", "--group", group,
                                      "--port", str(port), "--range", "7.5", "--duration", "60", "-q"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            time_ns, cloud = asyncio.run(asyncio.wait_for(one_cloud(url), 60))
        finally:
            simulator.kill()
            simulator.wait()
        status, _out, err = server.finish(signal.SIGTERM)
    assert status == 0, err
    assert cloud.timestamp.seconds * 1_000_000_000 + cloud.timestamp.nanos == time_ns
    points = points_of(cloud)
    assert [f.name for f in cloud.fields] == list(halvex.POINT_FIELDS)
    valid = points[points["drop_reason"] == 1]
    assert valid.size > 100 and abs(np.median(valid["range"]) - 7.5) < 0.1
