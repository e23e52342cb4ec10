"""Type stub of the halvex._native extension module."""

from typing import Any, Optional

import numpy as np
import numpy.typing as npt

import halvex_api

def point_dtype() -> np.dtype[np.void]: ...
def frame_points(frame: halvex_api.HalvexFrame, valid_only: bool = False) -> npt.NDArray[np.void]: ...
def frame_valid_mask(frame: halvex_api.HalvexFrame) -> npt.NDArray[np.bool_]: ...
def frame_time_ns(frame: halvex_api.HalvexFrame) -> int: ...
def frame_versions(frame: halvex_api.HalvexFrame) -> dict[str, str]: ...
def init_logging() -> bool: ...
def load_config(path: str) -> halvex_api.PeltraConfig: ...
def config_json(config: halvex_api.PeltraConfig) -> str: ...
def capture_destinations(path: str) -> dict[tuple[str, int], int]: ...
def recording_frame_count(path: str) -> int: ...
def set_ramps_per_frame(config: halvex_api.PeltraConfig, ramps_per_frame: int) -> None: ...
def config_endpoint(config: halvex_api.PeltraConfig) -> tuple[str, int, str]: ...

DEFAULT_FRAME_QUEUE_DEPTH: int

class SensorStream:
    def __init__(self, config: halvex_api.PeltraConfig, queue_depth: int = 0) -> None: ...
    def next(self, timeout: Optional[float] = None) -> Optional[halvex_api.HalvexFrame]: ...
    def stats(self) -> dict[str, int]: ...
    def stop(self) -> None: ...
    @property
    def running(self) -> bool: ...
    @property
    def where(self) -> str: ...
    @property
    def endpoint(self) -> tuple[str, int, str]: ...
    def close(self) -> None: ...

class PointStream:
    def __init__(
        self,
        bind_addr: str,
        group_addr: str,
        interface_addr: str,
        filter_points: bool = True,
        disable_spn: bool = False,
        queue_depth: int = 0,
    ) -> None: ...
    def next(self, timeout: Optional[float] = None) -> Optional[halvex_api.HalvexFrame]: ...
    def stats(self) -> dict[str, int]: ...
    @property
    def running(self) -> bool: ...
    @property
    def where(self) -> str: ...
    @property
    def endpoint(self) -> tuple[str, int, str]: ...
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
    scene: str = "corridor",
    ego_velocity: tuple[float, float, float] = (0.0, 0.0, 0.0),
    ego_acceleration: tuple[float, float, float] = (0.0, 0.0, 0.0),
    yaw_rate: float = 0.0,
    velocity_noise: float = 0.0,
    loop: Optional[float] = None,
    truth: Optional[str] = None,
    truth_points: bool = False,
) -> dict[str, float]: ...
def simulate_rig(
    names: list[str],
    groups: list[str],
    ports: list[int],
    mounts: list[tuple[tuple[float, float, float], tuple[float, float, float, float]]],
    ramps_per_frame: list[int],
    clock_offsets_ns: list[int],
    interface: str = "127.0.0.1",
    speed: float = 1.0,
    frames: int = 0,
    duration: float = 0.0,
    loss: float = 0.0,
    duplicates: float = 0.0,
    garbage: float = 0.0,
    noise: float = 0.0,
    seed: int = 1,
    scene: str = "corridor",
    ego_velocity: tuple[float, float, float] = (0.0, 0.0, 0.0),
    ego_acceleration: tuple[float, float, float] = (0.0, 0.0, 0.0),
    yaw_rate: float = 0.0,
    velocity_noise: float = 0.0,
    loop: Optional[float] = None,
    truth: Optional[str] = None,
    truth_points: bool = False,
) -> dict[str, Any]: ...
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

class SimulatedDrive:
    def __init__(
        self,
        scene: str = "street",
        ego_velocity: Optional[tuple[float, float, float]] = None,
        ego_acceleration: Optional[tuple[float, float, float]] = None,
        yaw_rate: Optional[float] = None,
        velocity_noise: float = 0.0,
        ramps_per_frame: int = 6144,
        noise: float = 0.0,
        seed: int = 1,
        start_time_ns: int = 1750000000000000000,
        drive_start: float = 0.0,
    ) -> None: ...
    def next(self) -> tuple[halvex_api.HalvexFrame, dict[str, Any]]: ...
    def static_distance(self, points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def positions_at(self, time_ns: int) -> npt.NDArray[np.float64]: ...

class SimulatedRig:
    def __init__(
        self,
        mounts: list[tuple[tuple[float, float, float], tuple[float, float, float, float]]],
        clock_offsets_ns: Optional[list[int]] = None,
        frame_phases_ns: Optional[list[int]] = None,
        scene: str = "street",
        ego_velocity: Optional[tuple[float, float, float]] = None,
        ego_acceleration: Optional[tuple[float, float, float]] = None,
        yaw_rate: Optional[float] = None,
        velocity_noise: float = 0.0,
        ramps_per_frame: int = 6144,
        noise: float = 0.0,
        seed: int = 1,
        start_time_ns: int = 1750000000000000000,
        drive_start: float = 0.0,
    ) -> None: ...
    def next(self) -> tuple[int, halvex_api.HalvexFrame, dict[str, Any]]: ...
    def __len__(self) -> int: ...
    def static_distance(self, points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

def estimate_motion(
    frame: halvex_api.HalvexFrame,
    *,
    acceleration: str = "auto",
    acceleration_significance: float = 25.0,
    reference_offset_ns: Optional[int] = None,
    min_valid_points: int = 50,
    max_velocity_sigma: float = 0.05,
    min_direction_spread: float = 0.0001,
    consensus_threshold: float = 0.15,
    static_sigmas: float = 3.5,
    noise_floor: float = 0.002,
    moving_sigmas: float = 5.0,
    moving_min_threshold: float = 0.05,
    moving_range_coefficient: float = 0.0,
    moving_threshold: Optional[float] = None,
) -> dict[str, Any]: ...
def estimate_rig_motion(
    rig: Rig,
    frames: list[Optional[halvex_api.HalvexFrame]],
    *,
    acceleration: str = "auto",
    acceleration_significance: float = 25.0,
    reference_offset_ns: Optional[int] = None,
    min_valid_points: int = 50,
    max_velocity_sigma: float = 0.05,
    min_direction_spread: float = 0.0001,
    consensus_threshold: float = 0.15,
    static_sigmas: float = 3.5,
    noise_floor: float = 0.002,
    moving_sigmas: float = 5.0,
    moving_min_threshold: float = 0.05,
    moving_range_coefficient: float = 0.0,
    moving_threshold: Optional[float] = None,
    max_angular_sigma: float = 0.01,
    axis_tolerance: float = 0.1,
) -> dict[str, Any]: ...
def deskew_points(
    frame: halvex_api.HalvexFrame,
    *,
    velocity: tuple[float, float, float],
    acceleration: Optional[tuple[float, float, float]] = None,
    reference_offset_ns: int = 0,
    angular_velocity: Optional[tuple[float, float, float]] = None,
) -> npt.NDArray[np.void]: ...

class RigSensor:
    @property
    def name(self) -> str: ...
    @property
    def index(self) -> int: ...
    @property
    def config(self) -> halvex_api.PeltraConfig: ...
    @property
    def translation(self) -> tuple[float, float, float]: ...
    @property
    def quaternion(self) -> tuple[float, float, float, float]: ...
    @property
    def rotation(self) -> npt.NDArray[np.float64]: ...

class Rig:
    def __init__(self, path: str) -> None: ...
    @staticmethod
    def from_json(text: str, base_dir: str = ".") -> Rig: ...
    @property
    def sensors(self) -> list[RigSensor]: ...
    def __len__(self) -> int: ...

class Capture:
    def __init__(
        self,
        bind_addr: str,
        group_addr: str,
        interface_addr: str = "0.0.0.0",
        output_path: str = "capture.pcap",
        timestamp_filename: bool = False,
        duration_per_file: Optional[int] = None,
        size_per_file: Optional[int] = None,
        max_total_duration: Optional[int] = None,
        max_total_size: Optional[int] = None,
        max_total_datagrams: Optional[int] = None,
        recv_buffer_size: int = 4096,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def status(self) -> dict[str, Any]: ...
    def wait(self, timeout_s: float) -> bool: ...
    def __enter__(self) -> Capture: ...
    def __exit__(self, *args: object) -> None: ...

class CaptureReader:
    def __init__(self, path: str, group: Optional[str] = None, port: int = 0) -> None: ...
    def __iter__(self) -> CaptureReader: ...
    def __next__(self) -> tuple[int, bytes, tuple[str, int], tuple[str, int]]: ...
    def counts(self) -> dict[str, int]: ...
    @property
    def link_type(self) -> str: ...

class OfflineProcessor:
    def __init__(self, path: str, config: halvex_api.PeltraConfig) -> None: ...
    def __iter__(self) -> OfflineProcessor: ...
    def __next__(self) -> halvex_api.HalvexFrame: ...
    def close(self) -> None: ...
    def counts(self) -> dict[str, int]: ...
    def receiver_drops(self) -> dict[str, int]: ...
    @property
    def frames(self) -> int: ...
    @property
    def capture_seconds(self) -> float: ...

def replay(
    path: str,
    destination: str,
    interface_addr: str = "127.0.0.1",
    speed: float = 1.0,
    loop: bool = False,
    group: Optional[str] = None,
    port: int = 0,
    ttl: int = 1,
    max_gap: float = 10.0,
) -> dict[str, float]: ...
