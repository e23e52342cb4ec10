// IPv4/UDP header writing and parsing for captures.
#include "capture/ipv4_udp.h"

#include <arpa/inet.h>

namespace halvex::capture {

udp::SocketAddress Endpoint::socket_address() const noexcept {
  // Converts the host-order address back to network order for the socket address.
  return udp::SocketAddress::from_ipv4(in_addr{htonl(address)}, port);
}

namespace {

void store_be16(std::uint8_t* out, std::uint16_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
void store_be32(std::uint8_t* out, std::uint32_t v) noexcept {
  store_be16(out, static_cast<std::uint16_t>(v >> 16));
  store_be16(out + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t load_be16(const std::uint8_t* in) noexcept { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }
std::uint32_t load_be32(const std::uint8_t* in) noexcept {
  return (static_cast<std::uint32_t>(load_be16(in)) << 16) | load_be16(in + 2);
}

// Ones'-complement sum of big-endian 16-bit words. Carries are folded back in, for example 0x2BCDE
// becomes 0xBCDE + 0x2 = 0xBCE0, and the result is inverted. A trailing odd byte is skipped.
std::uint16_t header_checksum(const std::uint8_t* header, std::size_t size) noexcept {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += load_be16(header + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kTimeToLive = 64;

}  // namespace

// `out` must hold both headers. The UDP and IPv4 lengths are 16-bit fields, so payload_size plus
// 28 header bytes must not exceed 65535.
void write_ipv4_udp_header(std::uint8_t* out, const Endpoint& source, const Endpoint& destination,
                           std::size_t payload_size, std::uint16_t identification) noexcept {
  const auto udp_length = static_cast<std::uint16_t>(kUdpHeaderSize + payload_size);
  out[0] = 0x45;  // version 4, five 32-bit words
  out[1] = 0;
  store_be16(out + 2, static_cast<std::uint16_t>(kIpv4HeaderSize + udp_length));
  store_be16(out + 4, identification);
  store_be16(out + 6, 0x4000);  // don't fragment, offset 0
  out[8] = kTimeToLive;
  out[9] = kProtocolUdp;
  // The checksum covers its own field, so the field is zeroed before the sum and filled at the
  // end.
  store_be16(out + 10, 0);
  store_be32(out + 12, source.address);
  store_be32(out + 16, destination.address);
  store_be16(out + 10, header_checksum(out, kIpv4HeaderSize));
  std::uint8_t* udp = out + kIpv4HeaderSize;
  store_be16(udp, source.port);
  store_be16(udp + 2, destination.port);
  store_be16(udp + 4, udp_length);
  store_be16(udp + 6, 0);  // no checksum, which IPv4 allows
}

Ipv4UdpPacket parse_ipv4_udp(std::span<const std::uint8_t> bytes, std::size_t original_length) noexcept {
  Ipv4UdpPacket out;
  auto damaged = [&out](std::string_view problem) {
    out.kind = Ipv4UdpPacket::Kind::Damaged;
    out.problem = problem;
    return out;
  };
  if (bytes.size() < kIpv4HeaderSize) return damaged("IPv4 header cut short");
  const std::uint8_t* ip = bytes.data();
  if ((ip[0] >> 4) != 4) return damaged("not an IPv4 header");
  // The header length counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with options.
  const std::size_t header_size = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  if (header_size < kIpv4HeaderSize) return damaged("IPv4 header length below 20 bytes");
  if (bytes.size() < header_size) return damaged("IPv4 header cut short");
  const std::size_t total_length = load_be16(ip + 2);
  if (total_length < header_size) return damaged("IPv4 total length shorter than its header");
  // The link layer may pad a short packet; it never makes one shorter than its header says.
  if (original_length < total_length) return damaged("IPv4 total length beyond the packet");
  const std::uint16_t fragment = load_be16(ip + 6);
  const bool more_fragments = (fragment & 0x2000) != 0;
  const std::uint16_t offset = fragment & 0x1fff;
  // The protocol is checked before fragmentation, so a non-UDP fragment counts as NotUdp.
  if (ip[9] != kProtocolUdp) {
    out.kind = Ipv4UdpPacket::Kind::NotUdp;
    return out;
  }
  // An unfragmented packet has both the more-fragments flag and the offset at zero. Every piece of
  // a split datagram, including the first, is a Fragment.
  if (more_fragments || offset != 0) {
    out.kind = Ipv4UdpPacket::Kind::Fragment;
    return out;
  }
  // Two checks: first against the length the IPv4 header declares, then against the bytes actually
  // captured.
  if (total_length < header_size + kUdpHeaderSize) return damaged("UDP header cut short");
  if (bytes.size() < header_size + kUdpHeaderSize) return damaged("UDP header cut short");
  const std::uint8_t* udp = ip + header_size;
  const std::size_t udp_length = load_be16(udp + 4);
  // Example: with a 20-byte header and a total length of 60, the UDP length must be between 8 and
  // 40.
  if (udp_length < kUdpHeaderSize || header_size + udp_length > total_length) {
    return damaged("UDP length disagrees with the IPv4 total length");
  }
  const std::size_t payload_size = udp_length - kUdpHeaderSize;
  // The payload must be fully captured. Bytes past udp_length, such as link padding, are left out
  // of the subspan.
  if (bytes.size() < header_size + udp_length) return damaged("UDP payload cut short by the capture");
  out.kind = Ipv4UdpPacket::Kind::Udp;
  out.source = {load_be32(ip + 12), load_be16(udp)};
  out.destination = {load_be32(ip + 16), load_be16(udp + 2)};
  out.payload = bytes.subspan(header_size + kUdpHeaderSize, payload_size);
  return out;
}

}  // namespace halvex::capture
