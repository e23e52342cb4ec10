"""Type stub of the halvex._native extension module."""

from typing import Optional

import numpy as np
import numpy.typing as npt

import halvex_api

def point_dtype() -> np.dtype[np.void]: ...
def frame_points(frame: halvex_api.HalvexFrame, valid_only: bool = False) -> npt.NDArray[np.void]: ...
def frame_valid_mask(frame: halvex_api.HalvexFrame) -> npt.NDArray[np.bool_]: ...
def frame_time_ns(frame: halvex_api.HalvexFrame) -> int: ...
def frame_versions(frame: halvex_api.HalvexFrame) -> dict[str, str]: ...
def init_logging() -> bool: ...

class SensorStream:
    def __init__(self, config: halvex_api.PeltraConfig) -> None: ...
    def next(self, timeout: Optional[float] = None) -> Optional[halvex_api.HalvexFrame]: ...
    def stats(self) -> dict[str, int]: ...
    @property
    def running(self) -> bool: ...
    @property
    def where(self) -> str: ...
    def close(self) -> None: ...

class PointStream:
    def __init__(
        self,
        bind_addr: str,
        group_addr: str,
        interface_addr: str,
        filter_points: bool = True,
        disable_spn: bool = False,
    ) -> None: ...
    def next(self, timeout: Optional[float] = None) -> Optional[halvex_api.HalvexFrame]: ...
    def stats(self) -> dict[str, int]: ...
    @property
    def running(self) -> bool: ...
    @property
    def where(self) -> str: ...
    def close(self) -> None: ...

def simulate_sensor(
    group: str = "224.0.0.0",
    port: int = 5678,
    interface: str = "127.0.0.1",
    speed: float = 1.0,
    ramps_per_frame: int = 6144,
    frames: int = 0,
    duration: float = 0.0,
    loss: float = 0.0,
    duplicates: float = 0.0,
    garbage: float = 0.0,
    noise: float = 0.0,
    seed: int = 1,
) -> dict[str, float]: ...
def simulate_points(
    group: str = "224.0.0.1",
    port: int = 5678,
    interface: str = "127.0.0.1",
    rate: float = 7813.0,
    frames: int = 0,
    duration: float = 0.0,
    groups_per_frame: int = 90,
    loss: float = 0.0,
    noise: float = 0.0,
    range: float = 10.0,
    seed: int = 1,
) -> dict[str, float]: ...
