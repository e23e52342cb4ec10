"""Where a live stream is received: multicast group, UDP port and local interface address."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Optional

import halvex_api

from . import _native


def bind_addr(port: int) -> str:
    """A receiving socket's bind address for a port: any local address, so that the group's
    datagrams arrive whichever interface joined it."""
    return f"0.0.0.0:{port}"


@dataclass(frozen=True)
class Endpoint:
    """A live stream's multicast group, UDP port and the local interface address it is joined on."""

    group: str
    port: int
    interface: str = "0.0.0.0"

    @property
    def bind_addr(self) -> str:
        """The address a receiving socket binds to: any local address, the stream's port."""
        return bind_addr(self.port)

    def with_overrides(
        self, group: Optional[str] = None, port: Optional[int] = None, interface: Optional[str] = None
    ) -> Endpoint:
        """This endpoint with whichever of group, port and interface are given replaced."""
        return replace(
            self,
            group=self.group if group is None else group,
            port=self.port if port is None else port,
            interface=self.interface if interface is None else interface,
        )

    @classmethod
    def of_config(cls, config: halvex_api.PeltraConfig) -> Endpoint:
        """Where a sensor client with this configuration receives. Raises ValueError for a bind
        address without a port."""
        group, port, interface = _native.config_endpoint(config)
        return cls(group, port, interface)

    def __str__(self) -> str:
        return f"group {self.group}, port {self.port}, interface {self.interface}"


#: The defaults of a sensor's raw stream (those of a default sensor configuration) and of a
#: point stream: the system chooses the interface.
SENSOR_STREAM = Endpoint("224.0.0.0", 5678)
POINT_STREAM = Endpoint("224.0.0.1", 5678)


def default_endpoint(points: bool) -> Endpoint:
    return POINT_STREAM if points else SENSOR_STREAM
