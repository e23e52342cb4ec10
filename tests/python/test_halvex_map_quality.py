"""The map of a short drive along the simulator's route against its ground truth (the scoring
of bench/map_eval.py): the map keeps to the true static surfaces, and the moving objects'
points stay out of it."""

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def map_eval():
    found = importlib.util.spec_from_file_location("map_eval", ROOT / "bench" / "map_eval.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_map_of_the_route_keeps_to_the_surfaces_and_leaves_moving_objects_out():
    r = map_eval().evaluate(seconds=4.0, voxel_size=0.1)
    assert r["frames"] == 40 and r["map_points"] > 10_000, r
    assert r["moving_points"] > 1000, r  # the drive meets traffic: the share below means something
    assert r["moving_in_map"] <= 0.01, r
    # Where the frames that saw a surface put it: the odometry's drift over the drive aside.
    assert r["local_within_5cm"] >= 0.9 and r["local_median_distance_m"] <= 0.02, r
