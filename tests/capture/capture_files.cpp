// Capture file construction for the tests.
#include "tests/capture/capture_files.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <pcap/pcap.h>

namespace halvex::capture::testing {

namespace {
// Appends `v` high byte first (network order), the order the Ethernet, VLAN and Linux cooked
// fields use. put_le32 and put_le16 below write the low byte first, for the pcapng blocks and the
// BSD loopback family.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// `head` is taken by value, so the caller's vector is left as it was. The result is head's bytes
// followed by all of tail's.
std::vector<std::uint8_t> joined(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
}  // namespace

std::uint32_t ipv4(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) throw std::invalid_argument(text);
  return ntohl(a.s_addr);
}

std::vector<std::uint8_t> payload_bytes(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> out(size);
  // The uint8_t cast wraps modulo 256: size 10 from first 250 gives 250..255 and then 0..3. Size 0
  // gives an empty vector.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

std::vector<std::uint8_t> udp_packet(const Endpoint& source, const Endpoint& destination,
                                     const std::vector<std::uint8_t>& payload) {
  // The buffer holds the header plus the payload. write_ipv4_udp_header fills the first
  // kIpv4UdpHeaderSize bytes (28, as the reader tests count them) from the payload size, and the
  // payload is copied right behind.
  std::vector<std::uint8_t> out(kIpv4UdpHeaderSize + payload.size());
  write_ipv4_udp_header(out.data(), source, destination, payload.size(), 7);
  std::copy(payload.begin(), payload.end(), out.begin() + kIpv4UdpHeaderSize);
  return out;
}

std::vector<std::uint8_t> ethernet(const std::vector<std::uint8_t>& ip, std::uint16_t ether_type,
                                   const std::vector<std::uint16_t>& vlan_tags) {
  // Twelve address bytes, destination then source; any VLAN tags and then the ethertype follow
  // them.
  std::vector<std::uint8_t> out = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Each tag is a TPID followed by a tag control word, outermost first. So {0x88a8, 0x8100} puts
  // 22 bytes ahead of the IPv4 packet instead of 14.
  for (std::uint16_t tpid : vlan_tags) {
    put16(out, tpid);
    put16(out, 42);  // priority 0, VLAN 42
  }
  put16(out, ether_type);
  return joined(out, ip);
}

std::vector<std::uint8_t> linux_sll(const std::vector<std::uint8_t>& ip, std::uint16_t protocol) {
  // Builds a 16-byte big-endian header: packet type, hardware type, address length, an 8-byte
  // address field with its first 6 bytes set, then the protocol.
  std::vector<std::uint8_t> out;
  put16(out, 0);  // packet type: to us
  put16(out, 1);  // ARPHRD_ETHER
  put16(out, 6);
  for (int i = 0; i < 8; ++i) out.push_back(i < 6 ? 0x02 : 0);
  put16(out, protocol);
  return joined(out, ip);
}

// The v2 header is 20 bytes and puts the protocol first. Then come a reserved word, a 4-byte
// interface index of 1, the hardware type, packet type, address length and the same 8-byte address
// field.
std::vector<std::uint8_t> linux_sll2(const std::vector<std::uint8_t>& ip, std::uint16_t protocol) {
  std::vector<std::uint8_t> out;
  put16(out, protocol);
  put16(out, 0);                                              // reserved
  for (int i = 0; i < 4; ++i) out.push_back(i == 3 ? 1 : 0);  // interface index
  put16(out, 1);                                              // ARPHRD_ETHER
  out.push_back(0);                                           // packet type
  out.push_back(6);                                           // address length
  for (int i = 0; i < 8; ++i) out.push_back(i < 6 ? 0x02 : 0);
  return joined(out, ip);
}

std::vector<std::uint8_t> bsd_null(const std::vector<std::uint8_t>& ip) {
  std::vector<std::uint8_t> out;
  put_le32(out, 2);  // AF_INET in the writer's (little-endian) order
  return joined(out, ip);
}

void write_pcap(const std::filesystem::path& path, int link_type, const std::vector<Record>& records) {
  // The dead handle only carries the link type, snapshot length 262144 and nanosecond precision
  // for the dumper. unique_ptr closes it on every way out, including the throws below.
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> pcap(
      pcap_open_dead_with_tstamp_precision(link_type, 262144, PCAP_TSTAMP_PRECISION_NANO), pcap_close);
  if (!pcap) throw std::runtime_error("pcap_open_dead");
  pcap_dumper_t* dumper = pcap_dump_open(pcap.get(), path.c_str());
  // The message is read from the handle before unique_ptr closes it.
  if (dumper == nullptr) throw std::runtime_error(pcap_geterr(pcap.get()));
  for (const Record& r : records) {
    pcap_pkthdr h{};
    // With nanosecond precision the tv_usec field carries nanoseconds. 1'765'000'000'000'001'000
    // ns is written as tv_sec 1'765'000'000 and 1000 in tv_usec.
    h.ts.tv_sec = static_cast<time_t>(r.time_ns / 1'000'000'000);
    h.ts.tv_usec = static_cast<suseconds_t>(r.time_ns % 1'000'000'000);
    h.caplen = static_cast<bpf_u_int32>(r.bytes.size());
    // original_length 0 means not truncated, so len equals caplen. A larger value marks a record
    // cut short by the capture.
    h.len = r.original_length != 0 ? r.original_length : h.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &h, r.bytes.data());
  }
  // Closing the dumper flushes the buffered records; the file is complete only after this call.
  pcap_dump_close(dumper);
}

// Builds the whole file in memory, little-endian: a section header block, an interface description
// block, then an enhanced packet block per record. Each block's total length is written both as
// its second word and as its last.
std::vector<std::uint8_t> pcapng(int link_type, const std::vector<Record>& records, std::uint8_t tsresol) {
  std::vector<std::uint8_t> out;
  // Section header block.
  put_le32(out, 0x0A0D0D0A);
  put_le32(out, 28);
  put_le32(out, 0x1A2B3C4D);
  put_le16(out, 1);
  put_le16(out, 0);
  put_le32(out, 0xFFFFFFFF);
  put_le32(out, 0xFFFFFFFF);  // section length unknown
  put_le32(out, 28);
  // Interface description block, with an if_tsresol option and the end of options when not in microseconds.
  const bool resolution_option = tsresol != 6;
  // 20 bytes cover type, length, link type, reserved, snapshot length and the trailing length. The
  // option adds 12: a 4-byte option header, the 1-byte resolution padded to 4, and the 4-byte end
  // of options, giving 32.
  const std::uint32_t interface_length = resolution_option ? 32 : 20;
  put_le32(out, 1);
  put_le32(out, interface_length);
  put_le16(out, static_cast<std::uint16_t>(link_type));  // DLT and LINKTYPE values agree for the types used here
  put_le16(out, 0);
  put_le32(out, 262144);
  if (resolution_option) {
    put_le16(out, 9);  // if_tsresol
    put_le16(out, 1);
    out.insert(out.end(), {tsresol, 0, 0, 0});
    put_le32(out, 0);  // opt_endofopt
  }
  put_le32(out, interface_length);
  std::uint64_t units_per_second = 1;
  // units_per_second is 10^tsresol: 6 gives 1'000'000.
  for (int i = 0; i < tsresol; ++i) units_per_second *= 10;
  for (const Record& r : records) {
    // Packet data is zero-padded to a multiple of 4. The fixed 32 bytes are type, length,
    // interface id, two stamp words, captured and original lengths, and the trailing length. A
    // 161-byte record pads to 164 and makes a 196-byte block.
    const std::size_t padded = (r.bytes.size() + 3) / 4 * 4;
    const auto length = static_cast<std::uint32_t>(32 + padded);
    // Without pcapng_stamp the time is divided down to the interface's units. At tsresol 6,
    // 1'765'000'000'000'001'000 ns / 1000 gives 1'765'000'000'000'001. pcapng_stamp lets a test
    // write stamps that no time_ns can produce.
    const std::uint64_t stamp = r.pcapng_stamp.value_or(
        static_cast<std::uint64_t>(r.time_ns / (1'000'000'000 / static_cast<std::int64_t>(units_per_second))));
    put_le32(out, 6);
    put_le32(out, length);
    put_le32(out, 0);
    // The 64-bit stamp goes high word first, each word little-endian.
    put_le32(out, static_cast<std::uint32_t>(stamp >> 32));
    put_le32(out, static_cast<std::uint32_t>(stamp));
    put_le32(out, static_cast<std::uint32_t>(r.bytes.size()));
    put_le32(out, r.original_length != 0 ? r.original_length : static_cast<std::uint32_t>(r.bytes.size()));
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    out.resize(out.size() + (padded - r.bytes.size()), 0);
    put_le32(out, length);
  }
  return out;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // If the shell cannot be started, the result is empty, the same as a command that printed
  // nothing.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command to end. Its exit status is not examined, so the caller gets
  // whatever was printed.
  pclose(pipe);
  return out;
}

}  // namespace halvex::capture::testing
