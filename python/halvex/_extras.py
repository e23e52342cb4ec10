"""The optional extras of the package: ROS 2 files, Foxglove and Rerun each need
libraries that a plain install leaves out. A missing one is a one-line error that
names the extra to install."""

from __future__ import annotations

import importlib
from types import ModuleType

#: extra -> what it brings, for the error message
EXTRAS = {
    "ros": "the ROS 2 file libraries (mcap, mcap-ros2-support, rosbags)",
    "foxglove": "the Foxglove SDK (foxglove-sdk)",
    "rerun": "the Rerun SDK (rerun-sdk)",
    "map": "KISS-ICP and Open3D (kiss-icp, open3d)",
}


def need(module: str, extra: str, purpose: str) -> ModuleType:
    """The module, or ImportError saying which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(
            f"{purpose} needs {EXTRAS[extra]}: pip install 'halvex_api[{extra}]' (missing: {e.name or module})"
        ) from e
