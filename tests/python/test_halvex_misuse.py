"""The halvex command and package used carelessly or with hostile input: option
values that mean nothing, outputs that are no regular file, temporary names at
the file-name limit, frame selections, full disks, stops at any moment. Each
case gives a one-line error (or a stated meaning), no traceback, and leaves
nothing behind but what was there."""

import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import sys
import time

import numpy as np
import pytest

import halvex
import halvex_api

SCRIPT = shutil.which("halvex", path=str(pathlib.Path(sys.executable).parent))
COMMAND = [SCRIPT] if SCRIPT else [sys.executable, "-m", "halvex.cli"]


def halvex_cmd(children, *args, timeout=60, **kwargs):
    return children.run([*COMMAND, *args], timeout=timeout, **kwargs)


def make_recording(path, indices=(0, 1, 2, 4, 5)):
    with halvex_api.HalvexRecorder(str(path), timestamp_filename=False) as recorder:
        for n, i in enumerate(indices):
            recorder.record_frame(halvex_api.create_test_frame(
                frame_index=i, timestamp_seconds=1_700_000_000, timestamp_nanoseconds=n * 100_000_000,
                elevations=4, azimuths=10))
    return path


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return make_recording(tmp_path_factory.mktemp("rec") / "run.hlvx")


def listing(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir())


def assert_one_line_error(result, status, text):
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    last = result.stderr.strip().splitlines()[-1]
    assert re.fullmatch(r"halvex \w+: error: .*", last) and text in last, result.stderr
    if status == 1:
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr


# --- option values -------------------------------------------------------------------------------

BAD_VALUES = [
    # out of range for their type: once tracebacks
    (["simulate", "--port", "65536"], "argument --port: 65536 is out of range"),
    (["simulate", "--ramps-per-frame", "-2"], "argument --ramps-per-frame: -2 is out of range"),
    (["simulate", "--ramps-per-frame", "7"], "argument --ramps-per-frame: 7 is odd"),
    (["simulate", "--frames", "-1"], "argument --frames: -1 is out of range"),
    (["simulate", "--seed", "-1"], "argument --seed: -1 is out of range"),
    (["simulate", "--seed", str(2**32)], "argument --seed"),
    (["record", "-o", "{tmp}/r.hlvx", "--ramps-per-frame", "65536"], "argument --ramps-per-frame"),
    (["capture", "-o", "{tmp}/c.pcap", "--size", "-1"], "argument --size: -1 is out of range"),
    (["capture", "-o", "{tmp}/c.pcap", "--datagrams", "-1"], "argument --datagrams: -1 is out of range"),
    (["capture", "-o", "{tmp}/c.pcap", "--duration", "inf"], "argument --duration: inf is out of range"),
    (["capture", "-o", "{tmp}/c.pcap", "--file-size", "inf"], "argument --file-size: inf is out of range"),
    (["replay", "{tmp}/x.pcap", "--to", "127.0.0.1:9", "--ttl", "256"], "argument --ttl: 256 is out of range"),
    (["replay", "{tmp}/x.pcap", "--to", "127.0.0.1:9", "--only", "224.0.0.1:70000"],
     "argument --only: 70000 is out of range"),
    (["capture", "-o", "{tmp}/c.pcap", "--config", "{tmp}/numbers.json"],
     "receiver.multicast.group_addr must be an address in quotes, not 224"),
    # accepted once, meaning nothing
    (["replay", "{tmp}/x.pcap", "--to", "127.0.0.1:9", "--speed", "1e-300"],
     "argument --speed: 1e-300 is out of range"),
    (["replay", "{tmp}/x.pcap", "--to", "127.0.0.1:9", "--speed", "nan"], "argument --speed: nan is out of range"),
    (["simulate", "--duration", "inf"], "argument --duration: inf is out of range"),
    (["simulate", "--speed", "inf"], "argument --speed: inf is out of range"),
    (["simulate", "--speed", "nan"], "argument --speed: nan is out of range"),
    (["record", "-o", "{tmp}/r.hlvx", "--duration", "nan"], "argument --duration: nan is out of range"),
    (["record", "-o", "{tmp}/r.hlvx", "--frames", "0"], "argument --frames: 0 is out of range"),
    (["capture", "-o", "{tmp}/c.pcap", "--duration", "-5"], "argument --duration: -5 is out of range"),
]


@pytest.mark.parametrize("args, text", BAD_VALUES, ids=[" ".join(a[:1] + a[-2:]) for a, _ in BAD_VALUES])
def test_option_values_out_of_range_are_usage_errors(children, tmp_path, args, text):
    (tmp_path / "x.pcap").write_bytes(b"\xd4\xc3\xb2\xa1" + bytes(20))
    (tmp_path / "numbers.json").write_text('{"receiver": {"multicast": {"group_addr": 224}}}')
    before = listing(tmp_path)
    result = halvex_cmd(children, *[a.format(tmp=tmp_path) for a in args])
    assert_one_line_error(result, 2, text)
    assert listing(tmp_path) == before


def write_pcap(path, datagrams):
    """A classic pcap (raw IPv4, microseconds) of UDP datagrams to 127.0.0.1: (time in s, port, payload)."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)]
    for t, port, payload in datagrams:
        udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([127, 0, 0, 1])) + udp
        out.append(struct.pack("<IIII", int(t), round((t % 1) * 1e6), len(ip), len(ip)) + ip)
    path.write_bytes(b"".join(out))
    return path


def test_replay_cuts_a_jump_of_years_in_the_capture_clock(children, tmp_path):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    port = receiver.getsockname()[1]
    twelve_years = 12 * 365 * 86400
    start = 1_700_000_000
    capture = write_pcap(tmp_path / "jump.pcap", [(start, port, b"a"), (start + 0.01, port, b"b"),
                                                   (start + twelve_years, port, b"c"),
                                                   (start + twelve_years + 0.01, port, b"d")])
    began = time.monotonic()
    result = halvex_cmd(children, "replay", capture, "--to", f"127.0.0.1:{port}", "--max-gap", "0.5", timeout=30)
    took = time.monotonic() - began
    assert result.returncode == 0, result.stderr
    assert "sent 4 datagrams" in result.stdout and "1 pause(s) longer than 0.5 s cut to it" in result.stdout
    assert 0.5 <= took < 15
    receiver.settimeout(5)
    assert [receiver.recv(10) for _ in range(4)] == [b"a", b"b", b"c", b"d"]
    receiver.close()


# --- outputs that are no regular file ------------------------------------------------------------


def special_files(tmp_path, suffix=".out"):
    """Things under an output name that must never be replaced, with a check that each is intact."""
    made = {}
    fifo = tmp_path / f"fifo{suffix}"
    os.mkfifo(fifo)
    made["fifo"] = (fifo, lambda: stat.S_ISFIFO(os.lstat(fifo).st_mode))
    link = tmp_path / f"devnull{suffix}"
    link.symlink_to("/dev/null")
    made["link to /dev/null"] = (link, lambda: os.path.islink(link) and stat.S_ISCHR(os.stat(link).st_mode))
    device = tmp_path / f"null{suffix}"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        made["device node"] = (device, lambda: stat.S_ISCHR(os.lstat(device).st_mode))
    except PermissionError:
        pass  # not root: the link to /dev/null covers a device
    folder = tmp_path / f"folder{suffix}"
    folder.mkdir()
    made["directory"] = (folder, lambda: folder.is_dir() and not any(folder.iterdir()))
    return made


@pytest.mark.parametrize("command, suffix", [
    (["export", "{rec}", "--format", "csv", "-o"], ".out"),
    (["export", "{rec}", "--format", "ply", "-o"], ".out"),
    (["view", "{rec}", "-o"], ".png"),
    (["view", "{rec}", "--gif", "-o"], ".gif"),
])
def test_outputs_that_are_no_regular_file_are_left_alone(children, tmp_path, recording, command, suffix):
    for kind, (path, intact) in special_files(tmp_path, suffix).items():
        args = [a.format(rec=recording) for a in command]
        result = halvex_cmd(children, *args, path)
        assert result.returncode == 1 and "Traceback" not in result.stderr, (kind, result.stderr)
        assert str(path) in result.stderr and "regular file" in result.stderr, (kind, result.stderr)
        assert intact(), kind
    assert not [n for n in listing(tmp_path) if n.startswith(".")]  # no temporary file left


def test_export_through_a_link_to_a_regular_file_replaces_the_file_keeping_the_link(tmp_path, recording):
    target = tmp_path / "real.csv"
    target.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    with halvex.open(recording) as source:
        halvex.export(source, link)
    assert os.path.islink(link) and target.read_text().startswith("frame,x [m],y [m],z [m]")


@pytest.mark.parametrize("umask, existing, mode", [
    (0o022, None, 0o644),   # a new file is as readable as one open() makes
    (0o077, None, 0o600),
    (0o022, 0o640, 0o640),  # a replaced file keeps its permissions
])
def test_outputs_get_the_permissions_a_plain_write_gives(tmp_path, umask, existing, mode):
    out = tmp_path / "out.ply"
    if existing is not None:
        out.write_text("old")
        out.chmod(existing)
    previous = os.umask(umask)
    try:
        halvex.export(halvex.Frame(halvex_api.create_test_frame()), out)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(out.stat().st_mode) == mode


def test_temporary_names_fit_the_file_name_limit_and_take_no_existing_name(tmp_path, recording):
    f = halvex.Frame(halvex_api.create_test_frame())
    for length in (200, 251, 255):
        name = "n" * (length - 4) + ".ply"
        unrelated = tmp_path / (name + ".part")
        if length <= 250:
            unrelated.write_text("someone else's")
        halvex.export(f, tmp_path / name)
        assert (tmp_path / name).read_bytes().startswith(b"ply\n")
        if length <= 250:
            assert unrelated.read_text() == "someone else's"
    assert not [n for n in listing(tmp_path) if n.startswith(".")]


def test_process_takes_the_format_from_the_suffix_or_refuses(children, tmp_path):
    capture = write_pcap(tmp_path / "c.pcap", [])
    config = tmp_path / "sensor.json"
    config.write_text("{}")
    for args, text in [
        (["-o", tmp_path / "out.xyz"], "cannot tell the format of"),
        (["-o", tmp_path / "out.ply", "--format", "hlvx"], "ends in .ply, not .hlvx"),
    ]:
        result = halvex_cmd(children, "process", capture, "--config", config, *args)
        assert_one_line_error(result, 2, text)
    assert listing(tmp_path) == ["c.pcap", "sensor.json"]


def test_failed_capture_start_leaves_no_file(children, tmp_path):
    out = tmp_path / "c.pcap"
    # 192.0.2.1 is no address of this machine: joining the group there fails
    result = halvex_cmd(children, "capture", "-o", out, "--interface", "192.0.2.1", "--port", "47851", "--duration", 1)
    assert_one_line_error(result, 1, "192.0.2.1")
    assert listing(tmp_path) == []


@pytest.mark.parametrize("fmt", ["ply", "csv", "las"])
def test_full_disk_names_the_file(children, tmp_path, fmt):
    if fmt == "las":
        pytest.importorskip("laspy")
    frames = tmp_path / "big.hlvx"
    with halvex_api.HalvexRecorder(str(frames), timestamp_filename=False) as recorder:
        for i in range(3):
            recorder.record_frame(halvex_api.create_test_frame(frame_index=i, elevations=64, azimuths=256))
    out = tmp_path / f"out.{fmt}"

    def small_disk():
        # Files may grow to 200 kB: beyond, writes fail as on a full disk.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))

    result = halvex_cmd(children, "export", frames, "-o", out, preexec_fn=small_disk)
    assert_one_line_error(result, 1, f"cannot write {out}")
    assert listing(tmp_path) == ["big.hlvx"]


# --- frame selections ----------------------------------------------------------------------------

SELECTIONS = [  # the recording holds frame indices 0 1 2 4 5
    ("-1:", [5]),
    ("-2:-1", [4]),
    ("1:-1", [1, 2, 4]),
    (":-3", [0, 1]),
    ("-10:", [0, 1, 2, 4, 5]),
    ("-3:4", [2, 4]),
    ("3:", [4, 5]),
]


@pytest.mark.parametrize("frames, indices", SELECTIONS)
def test_frames_select_as_python_slices(children, tmp_path, recording, frames, indices):
    out = tmp_path / "sel.npz"
    result = halvex_cmd(children, "export", recording, "-o", out, f"--frames={frames}")
    assert result.returncode == 0, result.stderr
    with np.load(out) as npz:
        assert npz["frame_index"].tolist() == indices


@pytest.mark.parametrize("command", [["export", "-o", "{tmp}/x.csv"], ["view", "-o", "{tmp}/x.png"],
                                     ["view", "--gif", "-o", "{tmp}/x.gif"]])
@pytest.mark.parametrize("frames", ["5:2", "100:", "-1:-1", "2:2"])
def test_empty_selections_are_errors(children, tmp_path, recording, command, frames):
    args = [a.format(tmp=tmp_path) for a in command]
    result = halvex_cmd(children, args[0], recording, *args[1:], f"--frames={frames}")
    assert_one_line_error(result, 1, f"no frame in {recording} at --frames {frames} (it has 5 frames)")
    assert listing(tmp_path) == []


def test_per_frame_export_keeps_every_frame_of_repeated_indices(children, tmp_path):
    rec = make_recording(tmp_path / "again.hlvx", indices=(3, 3, 4, 3))
    out = tmp_path / "frames"
    out.mkdir()
    result = halvex_cmd(children, "export", rec, "-o", out, "--per-frame", "--format", "csv")
    assert result.returncode == 0 and "4 files in" in result.stdout, result.stderr
    assert listing(out) == ["frame_00000003.csv", "frame_00000003_1.csv", "frame_00000003_2.csv",
                            "frame_00000004.csv"]


# --- stops at any moment -------------------------------------------------------------------------


def halvex_code_running(pid):
    """True once the command's entry point runs: it blocks the stop signals while importing,
    then catches SIGTERM. (A Ctrl+C in the interpreter's own first milliseconds, before any
    halvex code, is Python's to handle.)"""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
    except OSError:
        return True
    sigterm = 1 << (signal.SIGTERM - 1)
    return bool((int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & sigterm)


def test_ctrl_c_that_breaks_a_native_import_is_a_quiet_exit_130(monkeypatch, capsys, tmp_path):
    """A Ctrl+C landing while a native module (matplotlib's, Open3D's) initialises surfaces
    as ImportError("initialization failed") raised from the KeyboardInterrupt."""
    from halvex import cli
    from halvex.commands import view

    def broken_import(args):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt as e:
            raise ImportError("initialization failed") from e

    monkeypatch.setattr(view, "run", broken_import)  # the parser takes it when built
    monkeypatch.setattr(cli, "install_stop_handlers", lambda: None)
    assert cli.main(["view", str(tmp_path / "none.hlvx")]) == 130
    assert capsys.readouterr().err == "halvex: interrupted\n"


def test_ctrl_c_while_starting_is_a_quiet_exit_130(children, tmp_path, recording):
    # The imports take a few hundred milliseconds: Ctrl+C at moments across them and after.
    for delay in (0.0, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 0.8):
        proc = children.start([*COMMAND, "view", recording, "-o", tmp_path / "v.png"],
                              stdout=-3, stderr=-1, text=True)  # -3: DEVNULL, -1: PIPE
        deadline = time.monotonic() + 30
        while not halvex_code_running(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        # -SIGINT: the signal came while the interpreter was ending after its work, with the
        # default disposition back in place; a shell reports that as 130 too.
        assert proc.returncode in (0, 130, -signal.SIGINT), (delay, proc.returncode, err)
        assert "Traceback" not in err and "Error" not in err, (delay, err)
        if proc.returncode == 130:
            assert err == "halvex: interrupted\n", (delay, err)
    assert listing(tmp_path) in ([], ["v.png"])


def test_ctrl_c_during_a_laz_export_is_a_quiet_exit_130(children, tmp_path):
    pytest.importorskip("laspy")
    frames = tmp_path / "big.hlvx"
    with halvex_api.HalvexRecorder(str(frames), timestamp_filename=False) as recorder:
        for i in range(40):
            recorder.record_frame(halvex_api.create_test_frame(frame_index=i, elevations=64, azimuths=512))
    out = tmp_path / "out.laz"
    interrupted = 0
    for delay in (1.0, 1.5, 2.0, 3.0):
        proc = children.start([*COMMAND, "export", frames, "-o", out], stdout=-1, stderr=-1, text=True)
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        assert proc.returncode in (0, 130) and "Traceback" not in err and "Error" not in err, (delay, err)
        if proc.returncode == 130:
            interrupted += 1
            assert listing(tmp_path) == ["big.hlvx"], delay
        else:
            out.unlink()
    assert interrupted > 0  # the export takes longer than the shortest delay
