// UdpSender: a blocking socket that sends every datagram to one destination,
// unicast or multicast (IPv4). It never joins a group; destroying it closes
// the socket.
//
//   auto tx = halvex::UdpSender::create(halvex::MulticastSenderConfig{"0.0.0.0:0", "239.1.2.3:7000", 5});
//   halvex::Result<std::size_t> sent = tx->send(bytes);
//
// A unicast destination that answered an earlier datagram with "port
// unreachable" does not fail send(): the full length is reported. A
// multicast sender reports that refusal as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "core/unique_fd.h"
#include "udp/address.h"
#include "udp/config.h"

namespace halvex {

class UdpSender {
 public:
  static Result<UdpSender> create(const UdpSenderConfig& config);
  static Result<UdpSender> create(const UnicastSenderConfig& config);
  static Result<UdpSender> create(const MulticastSenderConfig& config);
  // A sender to `destination` ("a.b.c.d:port", unicast or multicast) bound to
  // the local address `interface_addr` (port 0). Multicast leaves through
  // that interface, also named with IP_MULTICAST_IF, with time-to-live `ttl`.
  static Result<UdpSender> create_via(const std::string& interface_addr, const std::string& destination,
                                      std::uint32_t ttl);

  UdpSender(UdpSender&&) noexcept = default;
  UdpSender& operator=(UdpSender&&) noexcept = default;

  // One sendto of the whole slice; the number of bytes the kernel accepted.
  // Thread-safe.
  Result<std::size_t> send(std::span<const std::uint8_t> data) const;

  bool is_multicast() const noexcept { return multicast_; }
  const udp::SocketAddress& destination() const noexcept { return destination_; }
  std::uint32_t ttl() const noexcept { return ttl_; }
  int native_handle() const noexcept { return fd_.get(); }

 private:
  UdpSender(UniqueFd fd, udp::SocketAddress destination, bool multicast, std::uint32_t ttl) noexcept
      : fd_(std::move(fd)), destination_(destination), multicast_(multicast), ttl_(ttl) {}

  UniqueFd fd_;
  udp::SocketAddress destination_;
  bool multicast_ = false;
  std::uint32_t ttl_ = 0;
};

}  // namespace halvex
