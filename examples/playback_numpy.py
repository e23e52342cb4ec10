"""Plays a recording back with halvex_api and works on its points with NumPy.

    python examples/playback_numpy.py RECORDING
"""
import sys

import numpy as np

import halvex_api


def main(path: str) -> int:
    playback = halvex_api.HalvexPlayback(filter_points=False)
    playback.open(path)
    columns = halvex_api.HalvexFrame.points_extended_columns()
    frames = 0
    for frame in playback:
        points = frame.points_extended()  # (N, 11) float32, one row per point
        valid = points[points[:, columns.index("drop_reason")] == 1]
        ranges = np.linalg.norm(valid[:, :3], axis=1)
        median = float(np.median(ranges)) if len(ranges) else 0.0
        print(f"frame {frame.frame_index}: {frame.n_points} points, {len(valid)} valid, "
              f"median range {median:.2f} m, mean radial velocity "
              f"{float(valid[:, columns.index('radial_vel')].mean()) if len(valid) else 0.0:.2f} m/s")
        frames += 1
    print(f"{frames} frames")
    return 0 if frames > 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
