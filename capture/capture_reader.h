// CaptureReader: the UDP datagrams of a capture file, in file order, read
// through libpcap (classic pcap and pcapng, any time stamp precision).
//
// Link types: Ethernet (with any number of VLAN tags), Linux cooked (SLL and
// SLL2), raw IP and BSD loopback. Only IPv4 UDP datagrams are delivered, and
// only those matching the filter; everything else is skipped and counted:
// other protocols, datagrams for another group or port, IP fragments (which
// cannot be used alone) and damaged records (each logged once with what is
// wrong). Free of the async runtime, so fuzzers can build it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <pcap/pcap.h>

#include "capture/ipv4_udp.h"
#include "core/error.h"

namespace halvex::capture {

// Which datagrams a reader delivers; an absent field matches everything.
struct CaptureFilter {
  std::optional<std::uint32_t> destination_address;  // host byte order, e.g. the sensor's group
  std::optional<std::uint16_t> destination_port;

  // From "a.b.c.d" (empty: any) and a port (0: any); fails with the parser's message.
  static Result<CaptureFilter> from_text(std::string_view group, std::uint16_t port);
};

struct CapturedDatagram {
  std::span<const std::uint8_t> payload;  // valid until the next call to next()
  std::int64_t time_ns = 0;               // capture time, nanoseconds since the Unix epoch
  Endpoint source;
  Endpoint destination;
};

struct CaptureReadCounts {
  std::uint64_t records = 0;       // records read from the file
  std::uint64_t datagrams = 0;     // delivered
  std::uint64_t not_udp = 0;       // not IPv4 UDP (other link payloads and protocols)
  std::uint64_t not_matching = 0;  // UDP for another destination
  std::uint64_t fragments = 0;
  std::uint64_t damaged = 0;
  bool operator==(const CaptureReadCounts&) const = default;
};

class CaptureReader {
 public:
  // Opens a capture file; fails with a message naming the path when it
  // cannot be read, is not a capture or has an unsupported link type.
  static Result<CaptureReader> open(const std::filesystem::path& path, CaptureFilter filter = {});
  // Reads a capture held in memory (which must outlive the reader); `name`
  // stands for the path in messages.
  static Result<CaptureReader> open_memory(std::span<const std::uint8_t> bytes, std::string name,
                                           CaptureFilter filter = {});

  CaptureReader(CaptureReader&&) noexcept = default;
  CaptureReader& operator=(CaptureReader&&) noexcept = default;

  // The next matching datagram, nothing at the end of the file, or an error
  // for damage that stops libpcap from going on (a record length beyond any
  // capture's). A record cut short at the very end (a writer that was
  // killed) is counted as damaged and ends the file normally.
  Result<std::optional<CapturedDatagram>> next();

  const CaptureReadCounts& counts() const noexcept { return counts_; }
  // libpcap's name of the link type, e.g. "EN10MB".
  std::string link_type_name() const;
  const std::string& name() const noexcept { return name_; }

 private:
  struct PcapCloser {
    void operator()(pcap_t* p) const noexcept { pcap_close(p); }
  };
  CaptureReader(std::unique_ptr<pcap_t, PcapCloser> pcap, std::string name, CaptureFilter filter, int link_type);
  static Result<CaptureReader> from_stream(FILE* stream, std::string name, CaptureFilter filter);
  // The IPv4 packet inside one record and its length on the wire, or
  // nothing when the record carries something else (counted).
  struct Ipv4Bytes {
    std::span<const std::uint8_t> bytes;
    std::size_t original_length = 0;
  };
  std::optional<Ipv4Bytes> network_layer(std::span<const std::uint8_t> record, std::size_t original_length);
  void count_damaged(std::string_view problem);

  std::unique_ptr<pcap_t, PcapCloser> pcap_;
  std::string name_;
  CaptureFilter filter_;
  int link_type_ = 0;
  CaptureReadCounts counts_;
};

}  // namespace halvex::capture
