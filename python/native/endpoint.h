// A multicast receiver's endpoint as Python data: (group, port, interface),
// the port taken from the bind address the way the socket resolves it.
#pragma once

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "udp/address.h"
#include "udp/config.h"

namespace halvex::python::native {

// Raises ValueError when the bind address gives no socket address.
inline pybind11::tuple endpoint_tuple(const MulticastReceiverConfig& multicast) {
  Result<std::vector<udp::SocketAddress>> bind = udp::resolve_socket_addrs(multicast.bind_addr);
  if (!bind.ok() || bind->empty()) {
    throw pybind11::value_error(fmt::format("invalid bind address \"{}\": {}", multicast.bind_addr,
                                            bind.ok() ? "no address" : bind.error().chain()));
  }
  return pybind11::make_tuple(multicast.group_addr, bind->front().port(), multicast.interface_addr);
}

}  // namespace halvex::python::native
