"""halvex.Frame.to_numpy() and halvex.export(..., "x.ply") of a 100,000-point
frame, each against its baseline measured in the same run: a NumPy copy of
the same bytes (the structured array), and a plain write of the same bytes to
a file in the same directory. With the ros extra installed, also the ROS 2
exports (MCAP file, rosbag2 directory) per point, against a plain write of as
many bytes as the MCAP file has.

Run (after pip install .): .venv/bin/python bench/halvex_package_bench.py [--runs 7]
Prints the median of the runs' times and ratios; target: to_numpy within about
2x of the copy.
"""
import argparse
import os
import statistics
import tempfile
import time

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
    ros_exports(frame, args.runs)


def ros_exports(frame, runs):
    try:
        import mcap  # noqa: F401
        import rosbags  # noqa: F401
    except ImportError:
        print("ROS 2 exports: skipped (pip install 'halvex_api[ros]')")
        return
    import shutil

    n = frame.n_points
    with tempfile.TemporaryDirectory(dir=os.environ.get("HALVEX_BENCH_DIR")) as d:
        path, bag, raw = os.path.join(d, "frame.mcap"), os.path.join(d, "bag"), os.path.join(d, "raw.bin")
        halvex.export(frame, path)  # the libraries' one-time set-up is not timed
        data = bytes(os.path.getsize(path))

        def plain_write():
            with open(raw, "wb") as f:
                f.write(data)

        def bag_export():
            shutil.rmtree(bag, ignore_errors=True)
            halvex.export(frame, bag, format="rosbag2")

        write = median_time(plain_write, 10, runs)
        to_mcap = median_time(lambda: halvex.export(frame, path), 10, runs)
        to_bag = median_time(bag_export, 10, runs)
    print(f"plain write of the MCAP's size {write * 1e3:8.3f} ms   {write / n * 1e9:6.1f} ns/point")
    print(f"export(frame, 'frame.mcap')    {to_mcap * 1e3:8.3f} ms   {to_mcap / n * 1e9:6.1f} ns/point"
          f"   {to_mcap / write:5.2f}x the write")
    print(f"export(frame, 'bag', rosbag2)  {to_bag * 1e3:8.3f} ms   {to_bag / n * 1e9:6.1f} ns/point"
          f"   {to_bag / write:5.2f}x the write")


if __name__ == "__main__":
    main()
