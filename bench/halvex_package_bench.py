"""halvex.Frame.to_numpy() and halvex.export(..., "x.ply") of a 100,000-point
frame, each against its baseline measured in the same run: a NumPy copy of
the same bytes (the structured array), and a plain write of the same bytes to
a file in the same directory.

Run (after pip install .): .venv/bin/python bench/halvex_package_bench.py [--runs 7]
Prints the median of the runs' times and ratios; target: to_numpy within about
2x of the copy.
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import halvex
import halvex_api


def median_time(fn, number, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    frame = halvex.Frame(halvex_api.create_test_frame(elevations=100, azimuths=1000))
    points = frame.to_numpy()
    n, nbytes = len(points), points.nbytes
    print(f"frame: {n} points, {nbytes / 1e6:.1f} MB as a structured array ({points.dtype.itemsize} B/point)")

    copy = median_time(lambda: points.copy(), 50, args.runs)
    to_numpy = median_time(frame.to_numpy, 50, args.runs)
    print(f"numpy copy of the same bytes   {copy * 1e3:8.3f} ms")
    print(f"to_numpy()                     {to_numpy * 1e3:8.3f} ms   {to_numpy / copy:5.2f}x the copy")

    with tempfile.TemporaryDirectory(dir=os.environ.get("HALVEX_BENCH_DIR")) as d:
        raw, ply = os.path.join(d, "raw.bin"), os.path.join(d, "frame.ply")
        data = points.tobytes()

        def plain_write():
            with open(raw, "wb") as f:
                f.write(data)

        write = median_time(plain_write, 10, args.runs)
        export = median_time(lambda: halvex.export(frame, ply), 10, args.runs)
        assert os.path.getsize(ply) > nbytes
    print(f"plain write of the same bytes  {write * 1e3:8.3f} ms")
    print(f"export(frame, 'frame.ply')     {export * 1e3:8.3f} ms   {export / write:5.2f}x the write")


if __name__ == "__main__":
    main()
