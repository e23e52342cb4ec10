// What a UDP receiver binds to and joins, and where a UDP sender sends.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace halvex {

// A multicast receive socket: bind address ("a.b.c.d:port"), the IPv4 group
// to join and the local interface address for the join ("0.0.0.0": the
// kernel chooses).
struct MulticastReceiverConfig {
  std::string bind_addr = "0.0.0.0:5678";
  std::string group_addr = "224.0.0.0";
  std::string interface_addr = "0.0.0.0";

  static MulticastReceiverConfig defaults() { return {}; }
  static MulticastReceiverConfig with_interface(std::string bind_addr, std::string group_addr,
                                                std::string interface_addr) {
    return {std::move(bind_addr), std::move(group_addr), std::move(interface_addr)};
  }

  bool operator==(const MulticastReceiverConfig&) const = default;
};

// A unicast receive socket bound to `bind_addr`: an address literal or
// "host:port", resolved by the system resolver.
struct UnicastReceiverConfig {
  std::string bind_addr;
  bool operator==(const UnicastReceiverConfig&) const = default;
};

using UdpReceiverConfig = std::variant<UnicastReceiverConfig, MulticastReceiverConfig>;

// A unicast sender: bound to `bind_addr` (resolved like a unicast receiver's),
// sending every datagram to the socket address literal `target_addr`.
struct UnicastSenderConfig {
  std::string bind_addr;
  std::string target_addr;
  bool operator==(const UnicastSenderConfig&) const = default;
};

// A multicast sender: bound to the socket address literal `bind_addr`,
// sending to `group_addr` ("a.b.c.d:port", IPv4 only) with time-to-live `ttl`.
struct MulticastSenderConfig {
  std::string bind_addr;
  std::string group_addr;
  std::uint32_t ttl = 1;
  bool operator==(const MulticastSenderConfig&) const = default;
};

using UdpSenderConfig = std::variant<UnicastSenderConfig, MulticastSenderConfig>;

}  // namespace halvex
