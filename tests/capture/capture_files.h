// Capture files for the tests: IPv4/UDP packets inside the link layers a
// capture can have, written as classic pcap through libpcap or as pcapng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/ipv4_udp.h"

namespace halvex::capture::testing {

struct Record {
  std::vector<std::uint8_t> bytes;    // as captured
  std::uint32_t original_length = 0;  // 0: bytes.size()
  std::int64_t time_ns = 0;
  // pcapng only: the stamp in the interface's units as written, instead of time_ns.
  std::optional<std::uint64_t> pcapng_stamp = std::nullopt;
};

// "a.b.c.d" in host byte order.
std::uint32_t ipv4(const char* text);

// An IPv4/UDP packet carrying `payload`.
std::vector<std::uint8_t> udp_packet(const Endpoint& source, const Endpoint& destination,
                                     const std::vector<std::uint8_t>& payload);
// `payload` bytes counting up from `first`.
std::vector<std::uint8_t> payload_bytes(std::size_t size, std::uint8_t first = 0);

// Link-layer framings of an IPv4 packet.
std::vector<std::uint8_t> ethernet(const std::vector<std::uint8_t>& ip, std::uint16_t ether_type = 0x0800,
                                   const std::vector<std::uint16_t>& vlan_tags = {});
std::vector<std::uint8_t> linux_sll(const std::vector<std::uint8_t>& ip, std::uint16_t protocol = 0x0800);
std::vector<std::uint8_t> linux_sll2(const std::vector<std::uint8_t>& ip, std::uint16_t protocol = 0x0800);
std::vector<std::uint8_t> bsd_null(const std::vector<std::uint8_t>& ip);

// A classic pcap file (nanosecond stamps) written by libpcap.
void write_pcap(const std::filesystem::path& path, int link_type, const std::vector<Record>& records);
// A pcapng file (one section, one interface); stamps in units of 10^-tsresol s (6: microseconds, the
// format's default, written without an if_tsresol option).
std::vector<std::uint8_t> pcapng(int link_type, const std::vector<Record>& records, std::uint8_t tsresol = 6);

// Runs a shell command and returns what it printed on standard output.
std::string command_output(const std::string& command);

}  // namespace halvex::capture::testing
