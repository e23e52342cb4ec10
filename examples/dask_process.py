"""Processes a folder of raw sensor captures on a Dask cluster: every capture
(.pcap) becomes a recording (.hlvx) of the frames the sensor client makes of
it, one capture per task, on whichever worker Dask picks.

    python examples/dask_process.py CAPTURES_DIR --config sensor.json -o OUT_DIR \
        [--scheduler tcp://HOST:8786]

Without --scheduler a local cluster is started on this machine. The workers
read the captures and the configuration and write the recordings by path, so
on a real cluster those paths must be on storage every worker sees."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Optional, Sequence

from dask.distributed import Client, LocalCluster, as_completed


def process_capture(capture: str, config_path: str, output: str) -> dict[str, Any]:
    """Runs on a worker: one capture through the sensor client, its frames to `output`."""
    import halvex
    import halvex_api

    frames = points = 0
    # Renamed only when complete, so a failed task leaves nothing that looks done.
    partial = os.path.splitext(output)[0] + ".partial.hlvx"
    try:
        with halvex.open(capture, config=config_path, filter_points=False) as source, \
                halvex_api.HalvexRecorder(partial, timestamp_filename=False) as recorder:
            for frame in source:
                recorder.record_frame(frame.raw)
                frames += 1
                points += frame.n_points
        os.replace(partial, output)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    return {"capture": capture, "output": output, "frames": frames, "points": points}


def process_folder(client: Client, folder: str, config_path: str, out_dir: str) -> list[dict[str, Any]]:
    """Submits one task per capture in `folder` and returns their summaries in file-name order."""
    captures = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith((".pcap", ".pcapng")))
    if not captures:
        raise FileNotFoundError(f"no captures (.pcap, .pcapng) in {folder}")
    import halvex_api

    halvex_api.PeltraConfig.from_json(config_path)  # a bad configuration fails here once, not in every task
    os.makedirs(out_dir, exist_ok=True)
    config_path = os.path.abspath(config_path)
    futures = [
        client.submit(process_capture, os.path.abspath(c), config_path,
                      os.path.abspath(os.path.join(out_dir, os.path.splitext(os.path.basename(c))[0] + ".hlvx")),
                      pure=False)
        for c in captures
    ]
    results = []
    for future in as_completed(futures):
        result = future.result()  # a failed capture raises its error here, naming the capture
        print(f"{result['capture']}: {result['frames']} frames, {result['points']} points -> {result['output']}")
        results.append(result)
    return sorted(results, key=lambda r: r["capture"])


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="folder of captures (.pcap)")
    parser.add_argument("--config", required=True, help="the sensor configuration (JSON) the captures were made with")
    parser.add_argument("-o", "--output", required=True, help="folder for the recordings (.hlvx)")
    parser.add_argument("--scheduler", help="address of a Dask scheduler (default: a local cluster)")
    args = parser.parse_args(argv)
    try:
        if args.scheduler:
            with Client(args.scheduler) as client:
                results = process_folder(client, args.folder, args.config, args.output)
        else:
            with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
                results = process_folder(client, args.folder, args.config, args.output)
    except (OSError, ValueError) as e:  # a missing folder, a damaged capture, a bad configuration
        print(f"dask_process: {e}", file=sys.stderr)
        return 1
    print(f"{len(results)} captures, {sum(r['frames'] for r in results)} frames")
    return 0


if __name__ == "__main__":
    sys.exit(main())
