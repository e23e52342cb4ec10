"""NumPy accessors of HalvexFrame on a 100,000-point frame, against NumPy
copying the same columns out of a structured array with the frame's point
layout (the cheapest way a Python user could get them without the library).

Run: PYTHONPATH=build/python .venv/bin/python bench/frame_accessors_bench.py
Target: each accessor within 2x of the NumPy copy.
"""
import timeit

import numpy as np

import halvex_api

POINT_DTYPE = np.dtype(
    [
        ("nanosecs_since_frame", "<i4"),
        ("point_index", "<u4"),
        ("x", "<f4"),
        ("y", "<f4"),
        ("z", "<f4"),
        ("radial_vel", "<f4"),
        ("snr_linear", "<f4"),
        ("calibrated_reflectance", "<f4"),
        ("noise_mean_estimate", "<f4"),
        ("min_ramp_snr", "<f4"),
        ("drop_reason", "<u2"),
        ("pad", "V2"),
    ]
)


def numpy_columns(points, names):
    out = np.empty((len(points), len(names)), dtype=np.float32)
    for i, name in enumerate(names):
        out[:, i] = points[name]
    return out


def best(fn, number=20, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    frame = halvex_api.create_test_frame(elevations=100, azimuths=1000)
    n = frame.n_points
    structured = np.zeros(n, dtype=POINT_DTYPE)
    table = frame.points_extended()
    for i, name in enumerate(halvex_api.HalvexFrame.points_extended_columns()):
        structured[name] = table[:, i]

    cases = [
        ("xyz", frame.xyz, ["x", "y", "z"]),
        ("points", frame.points, halvex_api.HalvexFrame.points_columns()),
        ("xyzv", frame.xyzv, ["x", "y", "z", "radial_vel"]),
        ("points_extended", frame.points_extended, halvex_api.HalvexFrame.points_extended_columns()),
    ]
    print(f"{n} points; time per call, best of 7 x 20 calls; target ratio <= 2.0")
    for name, accessor, columns in cases:
        np.testing.assert_array_equal(accessor(), numpy_columns(structured, columns))
        ours = best(accessor)
        baseline = best(lambda columns=columns: numpy_columns(structured, columns))
        print(f"{name:16s} halvex {ours * 1e6:8.1f} us   numpy copy {baseline * 1e6:8.1f} us   "
              f"ratio {ours / baseline:5.2f}")
    spherical = best(frame.spherical)
    print(f"{'spherical':16s} halvex {spherical * 1e6:8.1f} us   (computed per point, no NumPy baseline)")


if __name__ == "__main__":
    main()
