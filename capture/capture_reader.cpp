// Capture file reading: libpcap for the file formats, link layers and IPv4/UDP here.
#include "capture/capture_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/quoted.h"
#include "log/log.h"
#include "udp/address.h"

namespace halvex::capture {

namespace {

constexpr std::string_view kLogTarget = "halvex_capture::reader";
// EtherTypes: IPv4, 802.1Q VLAN tag, 802.1ad outer tag, and the older 0x9100 tag.
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint16_t kEtherTypeQinQ = 0x88a8;
constexpr std::uint16_t kEtherTypeVlanOld = 0x9100;
// An Ethernet header is two 6-byte addresses followed by the 2-byte EtherType at offset 12.
constexpr std::size_t kEthernetHeaderSize = 14;
constexpr std::size_t kVlanTagSize = 4;
// The Linux cooked v1 header carries the protocol at offset 14; the v2 header carries it at offset
// 0.
constexpr std::size_t kSllHeaderSize = 16;
constexpr std::size_t kSll2HeaderSize = 20;
// A BSD loopback record starts with a 4-byte address family.
constexpr std::size_t kNullHeaderSize = 4;
// Only this many damaged records are described in the log. Later ones are only counted.
constexpr std::uint64_t kDamagedRecordsLogged = 10;

// Reads a big-endian 16-bit value. For example, bytes 0x81 0x00 give 0x8100.
std::uint16_t load_be16(const std::uint8_t* in) noexcept { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }

// pcapng stamps are unsigned 64-bit counts of the interface's units: they
// reach far beyond what nanoseconds since 1970 hold in a signed 64-bit number
// (the year 2262), and libpcap wraps the largest to negative seconds. Neither
// is a time a capture can have. The reader opens files with nanosecond
// precision, so tv_usec holds nanoseconds.
std::optional<std::int64_t> nanoseconds_since_1970(const timeval& ts) noexcept {
  std::int64_t ns = 0;
  // For example, tv_sec 2 and tv_usec 500 give 2,000,000,500 ns. Negative fields or a product or
  // sum beyond int64 give nullopt.
  if (ts.tv_sec < 0 || ts.tv_usec < 0 ||
      __builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(ts.tv_usec), &ns)) {
    return std::nullopt;
  }
  return ns;
}

bool supported_link_type(int link_type) noexcept {
  // The link types network_layer can strip down to an IPv4 header. from_stream refuses files of
  // any other type.
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<CaptureFilter> CaptureFilter::from_text(std::string_view group, std::uint16_t port) {
  CaptureFilter filter;
  // An empty group means no address filter, and port 0 means no port filter. The address is stored
  // in host order to match packet.destination.address.
  if (!group.empty()) {
    Result<in_addr> address = udp::parse_ipv4(group);
    if (!address.ok()) return std::move(address).error().context(fmt::format("Invalid group address \"{}\"", group));
    filter.destination_address = ntohl(address->s_addr);
  }
  if (port != 0) filter.destination_port = port;
  return filter;
}

CaptureReader::CaptureReader(std::unique_ptr<pcap_t, PcapCloser> pcap, std::string name, CaptureFilter filter,
                             int link_type)
    : pcap_(std::move(pcap)), name_(std::move(name)), filter_(filter), link_type_(link_type) {}

Result<CaptureReader> CaptureReader::from_stream(FILE* stream, std::string name, CaptureFilter filter) {
  char error[PCAP_ERRBUF_SIZE] = {};
  // libpcap owns the stream once it has opened it; a refused stream stays ours.
  std::unique_ptr<pcap_t, PcapCloser> pcap(
      pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, error));
  // On failure libpcap has not taken the stream, so it is closed here.
  if (!pcap) {
    std::fclose(stream);
    return Error(fmt::format("Cannot read capture file {}: {}", halvex::quoted(name), error));
  }
  const int link_type = pcap_datalink(pcap.get());
  // The check happens at open, so an unsupported file fails at once with its link type named
  // instead of skipping every record.
  if (!supported_link_type(link_type)) {
    const char* link_name = pcap_datalink_val_to_name(link_type);
    return Error(
        fmt::format("Unsupported link type {} ({}) in capture file {}; supported: Ethernet, Linux cooked "
                    "(SLL, SLL2), raw IP, BSD loopback",
                    link_type, link_name != nullptr ? link_name : "unknown", halvex::quoted(name)));
  }
  return CaptureReader(std::move(pcap), std::move(name), filter, link_type);
}

Result<CaptureReader> CaptureReader::open(const std::filesystem::path& path, CaptureFilter filter) {
  // In glibc, "e" opens the file close-on-exec.
  FILE* stream = std::fopen(path.c_str(), "rbe");
  if (stream == nullptr) {
    return os_error(errno).context("Cannot open capture file " + halvex::quoted(path));
  }
  struct stat st {};
  // An empty regular file is refused here with a clear message. Files that are not regular, such
  // as pipes, skip this size check.
  if (::fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    std::fclose(stream);
    return Error(fmt::format("Cannot read capture file {}: it is empty", halvex::quoted(path)));
  }
  return from_stream(stream, path.string(), filter);
}

Result<CaptureReader> CaptureReader::open_memory(std::span<const std::uint8_t> bytes, std::string name,
                                                 CaptureFilter filter) {
  if (bytes.empty()) return Error(fmt::format("Cannot read capture file {}: it is empty", halvex::quoted(name)));
  // fmemopen reads directly from the caller's bytes, so they must stay alive and unchanged while
  // the reader is used. The stream is opened read-only.
  FILE* stream = fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
  if (stream == nullptr) return os_error(errno).context("Cannot read capture " + halvex::quoted(name));
  return from_stream(stream, std::move(name), filter);
}

std::string CaptureReader::link_type_name() const {
  const char* name = pcap_datalink_val_to_name(link_type_);
  // Falls back to the numeric link type when libpcap has no name for it.
  return name != nullptr ? name : std::to_string(link_type_);
}

void CaptureReader::count_damaged(std::string_view problem) {
  ++counts_.damaged;
  // A badly damaged file would otherwise flood the log: the first few are
  // named, the rest only counted.
  if (counts_.damaged <= kDamagedRecordsLogged) {
    // The record number is counts_.records, which next() has already incremented for this record.
    // The tenth message also says that later damaged records are only counted.
    HLOG_WARN(kLogTarget, "Skipping damaged record {} in capture file {}: {}{}", counts_.records, halvex::quoted(name_),
              problem,
              counts_.damaged == kDamagedRecordsLogged ? " (further damaged records are counted, not logged)" : "");
  }
}

std::optional<CaptureReader::Ipv4Bytes> CaptureReader::network_layer(std::span<const std::uint8_t> record,
                                                                     std::size_t original_length) {
  // Raw IPv4 link types leave offset at 0, so the record is the IPv4 packet itself.
  std::size_t offset = 0;
  std::uint16_t ether_type = 0;
  auto cut = [&](std::string_view problem) -> std::optional<Ipv4Bytes> {
    count_damaged(problem);
    return std::nullopt;
  };
  switch (link_type_) {
    case DLT_RAW:
    case DLT_IPV4:
      break;
    case DLT_NULL:
    case DLT_LOOP: {
      if (record.size() < kNullHeaderSize) return cut("loopback header cut short");
      // The family is in the writer's byte order (DLT_NULL) or big-endian (DLT_LOOP); IPv4 is 2 in both.
      const std::uint8_t* f = record.data();
      // Family 2 is accepted in either byte order: 02 00 00 00 as written by a little-endian host,
      // or 00 00 00 02 as big-endian.
      const bool ipv4 =
          (f[0] == 2 && f[1] == 0 && f[2] == 0 && f[3] == 0) || (f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 2);
      if (!ipv4) {
        ++counts_.not_udp;
        return std::nullopt;
      }
      offset = kNullHeaderSize;
      break;
    }
    case DLT_EN10MB:
      if (record.size() < kEthernetHeaderSize) return cut("Ethernet header cut short");
      ether_type = load_be16(record.data() + 12);
      offset = kEthernetHeaderSize;
      break;
    case DLT_LINUX_SLL:
      if (record.size() < kSllHeaderSize) return cut("Linux cooked header cut short");
      ether_type = load_be16(record.data() + 14);
      offset = kSllHeaderSize;
      break;
    case DLT_LINUX_SLL2:
      if (record.size() < kSll2HeaderSize) return cut("Linux cooked (v2) header cut short");
      ether_type = load_be16(record.data());
      offset = kSll2HeaderSize;
      break;
    default:
      return cut("unsupported link type");
  }
  if (link_type_ == DLT_EN10MB || link_type_ == DLT_LINUX_SLL || link_type_ == DLT_LINUX_SLL2) {
    // Each tag is 4 bytes, with the inner EtherType at its offset + 2. For example, Ethernet with
    // one 802.1Q tag reads 0x8100 at offset 12, then the real type at 16, and ends at offset 18.
    while (ether_type == kEtherTypeVlan || ether_type == kEtherTypeQinQ || ether_type == kEtherTypeVlanOld) {
      if (record.size() < offset + kVlanTagSize) return cut("VLAN tag cut short");
      ether_type = load_be16(record.data() + offset + 2);
      offset += kVlanTagSize;
    }
    if (ether_type != kEtherTypeIpv4) {
      ++counts_.not_udp;
      return std::nullopt;
    }
  }
  // Compared against the original length, not the captured bytes. The captured size was already
  // checked against each header that has one.
  if (original_length < offset) return cut("record shorter than its link header");
  // The IPv4 parser gets the captured bytes and the original length minus the link header, so it
  // can tell when a datagram was cut short.
  return Ipv4Bytes{record.subspan(offset), original_length - offset};
}

Result<std::optional<CapturedDatagram>> CaptureReader::next() {
  // Loops until a datagram passes every check, the file ends, or libpcap reports an error. Skipped
  // records only update counts_.
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(pcap_.get(), &header, &data);
    // pcap_next_ex reports the end of a capture file with PCAP_ERROR_BREAK, which becomes an empty
    // result.
    if (got == PCAP_ERROR_BREAK) return std::optional<CapturedDatagram>{};
    if (got != 1) {
      const std::string problem = pcap_geterr(pcap_.get());
      // A writer killed in the middle of a record leaves exactly this.
      if (problem.find("truncated") != std::string::npos) {
        ++counts_.records;
        count_damaged(problem);
        return std::optional<CapturedDatagram>{};
      }
      return Error(
          fmt::format("Damaged capture file {} after {} records: {}", halvex::quoted(name_), counts_.records, problem));
    }
    ++counts_.records;
    const std::span<const std::uint8_t> record(data, header->caplen);
    // The larger of the two lengths is used, so the original length is never taken as less than
    // what was captured.
    const std::optional<Ipv4Bytes> ip = network_layer(record, std::max<std::size_t>(header->len, header->caplen));
    if (!ip) continue;
    const Ipv4UdpPacket packet = parse_ipv4_udp(ip->bytes, ip->original_length);
    switch (packet.kind) {
      case Ipv4UdpPacket::Kind::NotUdp:
        ++counts_.not_udp;
        continue;
      case Ipv4UdpPacket::Kind::Fragment:
        ++counts_.fragments;
        // Only the first fragment is logged. Later fragments only raise counts_.fragments.
        if (counts_.fragments == 1) {
          HLOG_WARN(kLogTarget,
                    "Skipping IP fragments in capture file {} (first at record {}): fragmented "
                    "datagrams cannot be reassembled",
                    halvex::quoted(name_), counts_.records);
        }
        continue;
      case Ipv4UdpPacket::Kind::Damaged:
        count_damaged(packet.problem);
        continue;
      case Ipv4UdpPacket::Kind::Udp:
        break;
    }
    // Each filter applies only when it is set. A datagram must match both to be returned.
    if ((filter_.destination_address && *filter_.destination_address != packet.destination.address) ||
        (filter_.destination_port && *filter_.destination_port != packet.destination.port)) {
      ++counts_.not_matching;
      continue;
    }
    const std::optional<std::int64_t> ns = nanoseconds_since_1970(header->ts);
    // A timestamp that cannot be stored as nanoseconds since 1970 makes the record count as
    // damaged. Its datagram is skipped, not returned with a wrong time.
    if (!ns) {
      count_damaged(fmt::format("time stamp {} s outside 1970 to 2262 (nanoseconds since 1970 in 64 bits)",
                                static_cast<std::int64_t>(header->ts.tv_sec)));
      continue;
    }
    ++counts_.datagrams;
    return std::optional<CapturedDatagram>(CapturedDatagram{packet.payload, *ns, packet.source, packet.destination});
  }
}

}  // namespace halvex::capture
