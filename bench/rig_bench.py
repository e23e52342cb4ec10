"""CPU of a rig of two sensors against one, side by side in one run: simulated drives
(halvex._native.SimulatedDrive: the sensor simulator's datagrams through the client's own
pipeline, in process) merged into the vehicle's axes by halvex's RigSource, every merged
frame's points taken (to_numpy) and its motion estimated. The one-sensor rig goes the same
way; the same sensors read one after the other without a merge are the baselines.

Run (after pip install .): .venv/bin/python bench/rig_bench.py [--frames 15] [--runs 5]
Prints the median CPU time per frame time of each and the ratios; target: two sensors at
most 2.1x one.
"""
import argparse
import json
import statistics
import time
from typing import Optional

import halvex
import halvex_api
from halvex import _native
from halvex._rig import RigSource
from halvex._sources import Source

START_NS = 1_750_000_000_000_000_000
POSES = [((3.7, 0.0, 0.5), (1.0, 0.0, 0.0, 0.0)), ((-1.0, 0.0, 0.8), (0.0, 0.0, 0.0, 1.0))]


class DriveSource(Source):
    """A simulated drive as a source of frames (a sensor of the rig)."""

    kind = "drive"

    def __init__(self, frames: int, seed: int, clock_offset_ns: int) -> None:
        super().__init__(f"simulated drive {seed}")
        self.sim = _native.SimulatedDrive(scene="street", ego_velocity=(8.0, 0.0, 0.0), yaw_rate=0.4, seed=seed,
                                          start_time_ns=START_NS + clock_offset_ns)
        self.left = frames

    def _next_raw(self, timeout: Optional[float]) -> Optional[halvex_api.HalvexFrame]:
        if self.left == 0:
            return None
        self.left -= 1
        return self.sim.next()[0]

    @property
    def finished(self) -> bool:
        return self._closed or self.left == 0


def rig_of(count: int) -> halvex.Rig:
    return halvex.Rig.from_json(json.dumps({"sensors": [
        {"name": f"sensor{i}", "config": {"receiver": {"multicast": {"bind_addr": f"0.0.0.0:{5678 + i}"}}},
         "pose": {"translation": list(t), "quaternion": list(q)}}
        for i, (t, q) in enumerate(POSES[:count])]}))


def motion_of(merged: halvex.MergedFrame) -> None:
    """The vehicle's motion from the merged frame; each sensor's own where the build has no rig
    estimate yet (the same per-point work)."""
    try:
        halvex.estimate_motion(merged)
    except NotImplementedError:
        for frame in merged.frames.values():
            halvex.estimate_motion(frame)


def run_rig(count: int, frames: int) -> float:
    # The same drive for every sensor (their clocks apart): each does the same work as the single one.
    sources = {i: DriveSource(frames, seed=1, clock_offset_ns=3_000_000 * i) for i in range(count)}
    source = RigSource(rig_of(count), sources, live=False)
    start = time.process_time()
    merged = 0
    for frame in source:
        assert isinstance(frame, halvex.MergedFrame) and len(frame.sensors) == count
        frame.to_numpy()
        motion_of(frame)
        merged += 1
    assert merged == frames
    return (time.process_time() - start) / frames


def run_plain(count: int, frames: int) -> float:
    """The sensors' frames one after the other, each on its own: no merge."""
    sources = [DriveSource(frames, seed=1, clock_offset_ns=3_000_000 * i) for i in range(count)]
    start = time.process_time()
    for _ in range(frames):
        for source in sources:
            frame = source.next()
            assert frame is not None
            frame.to_numpy()
            halvex.estimate_motion(frame)
    return (time.process_time() - start) / frames


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=15, help="frame times per run")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    times: dict[str, list[float]] = {"plain1": [], "plain2": [], "one": [], "two": []}
    for _ in range(args.runs):
        # Interleaved, so that a busy moment of the machine falls on all of them alike.
        times["plain1"].append(run_plain(1, args.frames))
        times["one"].append(run_rig(1, args.frames))
        times["plain2"].append(run_plain(2, args.frames))
        times["two"].append(run_rig(2, args.frames))
    plain1, plain2, one, two = (statistics.median(times[k]) for k in ("plain1", "plain2", "one", "two"))
    print(f"CPU per frame time, median of {args.runs} runs of {args.frames} frame times (simulation, pipeline, "
          "merge, points, motion):")
    print(f"one sensor, no rig     {plain1 * 1e3:8.2f} ms")
    print(f"two sensors, no rig    {plain2 * 1e3:8.2f} ms   {plain2 / plain1:5.2f}x one (the simulation's own)")
    print(f"rig of one sensor      {one * 1e3:8.2f} ms   {one / plain1:5.2f}x no rig")
    print(f"rig of two sensors     {two * 1e3:8.2f} ms   {two / plain2:5.2f}x no rig, "
          f"{two / one:5.2f}x one sensor's rig (target: at most 2.1x)")


if __name__ == "__main__":
    main()
