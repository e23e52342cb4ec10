// The IPv4 and UDP headers around a captured datagram: written in front of
// each datagram so that capture readers show real addresses and ports, and
// taken apart again when a capture is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "udp/address.h"

namespace halvex::capture {

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kIpv4UdpHeaderSize = kIpv4HeaderSize + kUdpHeaderSize;

// An IPv4 endpoint in host byte order, as the headers are read and written.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;

  // The same as a socket address, for the sockets and for text.
  udp::SocketAddress socket_address() const noexcept;
};

// Writes a 28-byte IPv4 (no options, checksum set) + UDP (no checksum)
// header for a payload of `payload_size` bytes (at most 65,507).
void write_ipv4_udp_header(std::uint8_t* out, const Endpoint& source, const Endpoint& destination,
                           std::size_t payload_size, std::uint16_t identification) noexcept;

// What parse_ipv4_udp found in one IPv4 packet.
struct Ipv4UdpPacket {
  enum class Kind : std::uint8_t {
    Udp,       // a whole UDP datagram: payload, source and destination are set
    NotUdp,    // IPv4 carrying another protocol
    Fragment,  // part of a fragmented datagram (cannot be used alone)
    Damaged,   // a header that contradicts itself or the captured bytes
  };
  Kind kind = Kind::Damaged;
  Endpoint source;
  Endpoint destination;
  std::span<const std::uint8_t> payload;
  std::string_view problem;  // for Damaged: what is wrong, for messages
};

// Takes apart the IPv4 packet in `bytes` (as captured; `original_length` is
// the packet's length on the wire, larger when the capture cut it short).
Ipv4UdpPacket parse_ipv4_udp(std::span<const std::uint8_t> bytes, std::size_t original_length) noexcept;

}  // namespace halvex::capture
