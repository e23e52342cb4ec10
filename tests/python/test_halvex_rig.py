"""The rig file from the halvex package: the README's example as written, a rig read
whole (inline and file configurations, poses), and faulty rigs whose errors name the
sensor and field."""

import json
import pathlib
import re

import numpy as np
import pytest

import halvex
import halvex_api
from halvex import _native

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_block(start):
    blocks = re.findall(r"(?:^|\n\n)((?:(?: {4}.*)?\n)+)", (ROOT / "README.md").read_text())
    found = [re.sub(r"^ {4}", "", b, flags=re.M).strip("\n") + "\n" for b in blocks if b.strip()]
    found = [b for b in found if b.startswith(start)]
    assert found, f"the README has no block starting with {start!r}"
    return found[0]


def test_readme_rig_example_runs_as_written(tmp_path, monkeypatch, capsys):
    (tmp_path / "rig.json").write_text(readme_block('{"sensors": ['))
    monkeypatch.chdir(tmp_path)
    exec(readme_block("import halvex\nrig = halvex.Rig("), {})
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "0 front (1.2, 0.0, 0.5) (1.0, 0.0, 0.0, 0.0)",
        "1 rear (-1.0, 0.0, 0.5) (0.0, 0.0, 0.0, 1.0)",
    ]


def endpoint(port):
    return {"receiver": {"multicast": {"group_addr": "224.0.0.9", "bind_addr": f"0.0.0.0:{port}"}}}


def test_rig_gives_names_configurations_and_poses(tmp_path):
    (tmp_path / "configs").mkdir()
    (tmp_path / "configs" / "left.json").write_text(json.dumps(endpoint(7202)))
    half = np.sqrt(0.5)
    text = json.dumps(
        {
            "sensors": [
                {"name": "front", "config": endpoint(7201),
                 "pose": {"translation": [1.5, 0, 0.5], "quaternion": [1, 0, 0, 0]}},
                # A quarter turn about z, written to four decimals: normalised on reading.
                {"name": "left", "config_file": "configs/left.json",
                 "pose": {"translation": [0, 0.8, 0.5], "quaternion": [0.7071, 0, 0, 0.7071]}},
            ]
        }
    )
    (tmp_path / "rig.json").write_text(text)
    for rig in (halvex.Rig(str(tmp_path / "rig.json")), halvex.Rig.from_json(text, str(tmp_path))):
        assert len(rig) == 2
        front, left = rig.sensors
        assert (front.name, front.index, left.name, left.index) == ("front", 0, "left", 1)
        assert isinstance(left.config, halvex_api.PeltraConfig)
        assert _native.config_endpoint(front.config)[1] == 7201
        assert _native.config_endpoint(left.config)[1] == 7202
        assert left.translation == (0.0, 0.8, 0.5)
        np.testing.assert_allclose(left.quaternion, (half, 0, 0, half), atol=1e-15)
        # The sensor's x axis is the vehicle's y; rotation @ p + translation is the vehicle point.
        np.testing.assert_allclose(left.rotation, [[0, -1, 0], [1, 0, 0], [0, 0, 1]], atol=1e-12)
        np.testing.assert_allclose(left.rotation @ [2.0, 0, 0] + left.translation, [0, 2.8, 0.5], atol=1e-12)
        np.testing.assert_allclose(front.rotation, np.eye(3))
    assert "front" in repr(rig) and "left" in repr(rig)


IDENTITY = {"translation": [0, 0, 0], "quaternion": [1, 0, 0, 0]}


@pytest.mark.parametrize(
    ("sensors", "error"),
    [
        ([], "sensors: the rig has no sensors"),
        ([{"name": "a", "config": {}, "pose": IDENTITY}, {"name": "a", "config": {}, "pose": IDENTITY}],
         "sensor 1: name: `a` is already the name of another sensor"),
        ([{"name": "a", "config": {}, "config_file": "x.json", "pose": IDENTITY}], "found both"),
        ([{"name": "a", "config": {}, "pose": {"translation": [0, 0, 0], "quaternion": [1, 1, 0, 0]}}],
         "sensor `a`: pose.quaternion: norm 1.41421 is not 1"),
        ([{"name": "a", "config": {"dsp": {"pfa": "high"}}, "pose": IDENTITY}], "sensor `a`: config: invalid type"),
        ([{"name": "a", "config_file": "missing.json", "pose": IDENTITY}],
         "sensor `a`: config_file: Failed to read config file"),
        ([{"name": "a", "config": endpoint(7301), "pose": IDENTITY},
          {"name": "b", "config": endpoint(7301), "pose": IDENTITY}],
         "sensor `b`: receives on 224.0.0.9:7301 like sensor `a`"),
    ],
    ids=["empty", "repeated name", "two configurations", "not unit", "bad config", "missing config", "same endpoint"],
)
def test_faulty_rig_names_sensor_and_field(tmp_path, sensors, error):
    path = tmp_path / "rig.json"
    path.write_text(json.dumps({"sensors": sensors}))
    with pytest.raises(ValueError, match=re.escape(error)) as raised:
        halvex.Rig(str(path))
    assert str(raised.value).startswith(f"Invalid rig file: {path}: ")


def test_missing_rig_file_names_the_path(tmp_path):
    with pytest.raises(ValueError, match=re.escape(f"Failed to read rig file: {tmp_path}/none.json: No such file")):
        halvex.Rig(str(tmp_path / "none.json"))
