// Socket address parsing and host-name resolution for the UDP sockets.
//
// Literal parsers accept only what they name (no resolution) and fail with
// "invalid IPv4 address syntax" or "invalid socket address syntax".
// resolve_socket_addrs() accepts a literal or "host:port" and asks the
// system resolver.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvex::udp {

// An IPv4 or IPv6 socket address in the form the socket calls take.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  bool is_ipv4() const noexcept { return family() == AF_INET; }
  bool is_ipv6() const noexcept { return family() == AF_INET6; }
  std::uint16_t port() const noexcept;
  // The address without the port: "1.2.3.4" or "::1" ("fe80::1%2" with a scope).
  std::string host() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;

  static SocketAddress from_ipv4(in_addr address, std::uint16_t port) noexcept;
};

// A dotted IPv4 address such as "224.0.0.1".
Result<in_addr> parse_ipv4(std::string_view text);

// "a.b.c.d:port" or "[ipv6]:port" (an IPv6 address may carry "%scope").
Result<SocketAddress> parse_socket_addr(std::string_view text);

// A socket address literal, or "host:port" resolved by the system resolver.
// Fails with the parser's or resolver's message; a name that resolves to
// nothing gives "could not resolve to any addresses".
Result<std::vector<SocketAddress>> resolve_socket_addrs(std::string_view text);

}  // namespace halvex::udp
