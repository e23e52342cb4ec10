"""The README's examples of the halvex package and command, taken from the README
itself and run as written: the shell block against the simulator (inside the
private network namespace), then the Python blocks on the recording it made."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
IN_NETNS = os.environ.get("HALVEX_IN_NETNS") == "1"


def code_blocks(text):
    """The README's indented code blocks, without their indentation."""
    blocks = re.findall(r"(?:^|\n\n)((?:(?: {4}.*)?\n)+)", text)
    return [re.sub(r"^ {4}", "", b, flags=re.M).strip("\n") + "\n" for b in blocks if b.strip()]


def blocks_starting(blocks, start):
    found = [b for b in blocks if b.startswith(start)]
    assert found, f"the README has no block starting with {start!r}"
    return found


@pytest.mark.skipif(not IN_NETNS, reason="needs the private network namespace")
def test_readme_package_examples_run_as_written(tmp_path):
    blocks = code_blocks((ROOT / "README.md").read_text())
    shells = blocks_starting(blocks, "halvex simulate ")
    python = [*blocks_starting(blocks, "import halvex\nwith halvex.open("), *blocks_starting(blocks, "recording = "),
              *blocks_starting(blocks, "import halvex\nfor pose in halvex.odometry(")]
    env = dict(os.environ, PATH=f"{pathlib.Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    env.pop("HALVEX_LOG", None)
    for shell in shells:
        # Background jobs end with the script, whether it succeeds or not.
        script = "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + shell + "wait\n"
        result = subprocess.run(["bash", "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                                timeout=120, stdin=subprocess.DEVNULL)
        assert result.returncode == 0, shell + result.stdout + result.stderr
    for made in ("run.hlvx", "run.ply", "run.png", "run.gif", "frames", "drive.hlvx", "moving.png", "drive.ply",
                 "street.hlvx", "map.ply", "traj.txt", "map.png", "street.mcap"):
        assert (tmp_path / made).exists(), made
    # The Python blocks follow each other as one session does.
    session = "".join(python)
    result = subprocess.run([sys.executable, "-c", session], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=120, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, session + result.stderr
    assert (tmp_path / "frame.ply").exists() and (tmp_path / "frame.png").exists()
