// Reading captures: every supported link layer and both file formats, what
// is skipped and counted, and a table of damaged files.
#include "capture/capture_reader.h"

#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "tests/capture/capture_files.h"
#include "tests/recording/support.h"

namespace halvex::capture {
namespace {

using recording::testing::TempDir;
using testing::Record;

// Every good record goes from kSensor to kGroup. read_all checks each delivered datagram's source
// against kSensor, and the filter tests pass kGroup's address and port.
const Endpoint kSensor{testing::ipv4("10.0.0.7"), 5000};
const Endpoint kGroup{testing::ipv4("224.0.0.1"), 5678};
// kTime is a whole number of microseconds. So the default-resolution pcapng writer (time divided
// by 1000) and the reader give back exactly this value, as the nanosecond pcap files do.
constexpr std::int64_t kTime = 1'765'000'000'000'001'000;

// An IPv4 header, a UDP header and `size` bytes counting up from 0: 28 + 160 = 188 bytes at the
// default size.
std::vector<std::uint8_t> sensor_packet(std::size_t size = 160) {
  return testing::udp_packet(kSensor, kGroup, testing::payload_bytes(size));
}

// Counts the entries in /proc/self/fd. The iterator's own descriptor is among them at each call,
// so two counts compare equal when nothing else was opened or closed.
std::size_t open_descriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Holds what one read produced: the payloads in order, the reader's counts, and the error chain
// text. The error is empty when opening and every next() succeeded.
struct Delivered {
  std::vector<std::vector<std::uint8_t>> payloads;
  CaptureReadCounts counts;
  std::string error;
};

// Reads until next() yields no record or fails. After a failing next() the counts still cover what
// was read before it. Every delivered datagram must carry kTime and kSensor, so each record the
// tests build uses them.
Delivered read_all(Result<CaptureReader> reader) {
  Delivered out;
  if (!reader.ok()) {
    out.error = reader.error().chain();
    return out;
  }
  for (;;) {
    auto next = reader->next();
    if (!next.ok()) {
      out.error = next.error().chain();
      break;
    }
    // An empty optional is the end of the capture, not an error.
    if (!*next) break;
    EXPECT_EQ((*next)->time_ns, kTime);
    EXPECT_EQ((*next)->source, kSensor);
    out.payloads.emplace_back((*next)->payload.begin(), (*next)->payload.end());
  }
  out.counts = reader->counts();
  return out;
}

TEST(CaptureReader, EveryLinkLayerAndFormatDeliversTheDatagram) {
  const std::vector<std::uint8_t> ip = sensor_packet();
  struct Case {
    const char* name;
    int link_type;
    std::vector<std::uint8_t> record;
    bool pcapng = false;
  };
  // Each case frames the same IPv4 packet in one link layer. The pcapng cases use the default
  // microsecond resolution, written without an if_tsresol option.
  const Case cases[] = {
      {"raw IPv4", DLT_RAW, ip},
      {"Ethernet", DLT_EN10MB, testing::ethernet(ip)},
      {"Ethernet, one VLAN tag", DLT_EN10MB, testing::ethernet(ip, 0x0800, {0x8100})},
      {"Ethernet, QinQ", DLT_EN10MB, testing::ethernet(ip, 0x0800, {0x88a8, 0x8100})},
      {"Linux cooked", DLT_LINUX_SLL, testing::linux_sll(ip)},
      {"Linux cooked v2", DLT_LINUX_SLL2, testing::linux_sll2(ip)},
      {"BSD loopback", DLT_NULL, testing::bsd_null(ip)},
      {"pcapng, Ethernet", DLT_EN10MB, testing::ethernet(ip), true},
      {"pcapng, Linux cooked", DLT_LINUX_SLL, testing::linux_sll(ip), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "x.pcap";
    // Two identical records with original_length 0, so their captured length equals their wire
    // length.
    const std::vector<Record> records = {{c.record, 0, kTime}, {c.record, 0, kTime}};
    if (c.pcapng) {
      recording::testing::write_bytes(path, testing::pcapng(c.link_type, records));
    } else {
      testing::write_pcap(path, c.link_type, records);
    }
    const Delivered d = read_all(CaptureReader::open(path));
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.payloads.size(), 2u);
    EXPECT_EQ(d.payloads[0], testing::payload_bytes(160));
    // open is given no filter, so both records count as datagrams and none as skipped.
    EXPECT_EQ(d.counts, (CaptureReadCounts{.records = 2, .datagrams = 2}));
  }
}

// One busy-network capture: only the sensor's datagrams come through, every
// other record is counted by why it was skipped.
TEST(CaptureReader, FilterAndSkippedRecordsAreCounted) {
  const std::vector<std::uint8_t> ip = sensor_packet(200);
  const std::vector<std::uint8_t> framed = testing::ethernet(ip);
  // Returns a copy of the bare IPv4 packet with one change made, leaving `ip` intact for the next
  // case.
  auto with = [&](auto change) {
    std::vector<std::uint8_t> p = ip;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;  // Ethernet frame
    std::uint32_t original_length = 0;
    CaptureReadCounts counts;  // of this record alone
  };
  // Offsets into the IPv4 packet: 0 holds version and header length, 2 the total length, 6 and 7
  // flags and fragment offset, and 9 the protocol. 24 and 25 hold the UDP length (20-byte IPv4
  // header plus 4).
  const Case cases[] = {
      {"matching", testing::ethernet(ip), 0, {.datagrams = 1}},
      {"other port",
       testing::ethernet(testing::udp_packet(kSensor, {kGroup.address, 5679}, testing::payload_bytes(200))),
       0,
       {.not_matching = 1}},
      {"other group",
       testing::ethernet(testing::udp_packet(kSensor, {testing::ipv4("239.1.1.1"), 5678}, {1, 2})),
       0,
       {.not_matching = 1}},
      {"TCP", testing::ethernet(with([](auto& p) { p[9] = 6; })), 0, {.not_udp = 1}},
      {"ARP", testing::ethernet(ip, 0x0806), 0, {.not_udp = 1}},
      {"IPv6", testing::ethernet(ip, 0x86dd), 0, {.not_udp = 1}},
      {"first fragment", testing::ethernet(with([](auto& p) { p[6] = 0x20; })), 0, {.fragments = 1}},
      {"later fragment",
       testing::ethernet(with([](auto& p) {
         // Fragment offset 16 (in 8-byte units) with the more-fragments flag clear: a fragment
         // that is not the first.
         p[6] = 0x00;
         p[7] = 0x10;
       })),
       0,
       {.fragments = 1}},
      {"IPv4 header length 4 words", testing::ethernet(with([](auto& p) { p[0] = 0x44; })), 0, {.damaged = 1}},
      {"IPv4 total length beyond the packet", testing::ethernet(with([](auto& p) { p[2] = 0x7f; })), 0, {.damaged = 1}},
      {"UDP length beyond the IPv4 packet", testing::ethernet(with([](auto& p) { p[24] = 0x7f; })), 0, {.damaged = 1}},
      {"UDP length below its header",
       testing::ethernet(with([](auto& p) {
         // UDP length 3, below the 8-byte UDP header.
         p[24] = 0;
         p[25] = 3;
       })),
       0,
       {.damaged = 1}},
      {"payload cut by the capture",
       std::vector<std::uint8_t>(framed.begin(), framed.begin() + 60),
       static_cast<std::uint32_t>(framed.size()),
       {.damaged = 1}},
      {"Ethernet header cut", {1, 2, 3, 4, 5}, 0, {.damaged = 1}},
      {"VLAN tag cut", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00, 0}, 0, {.damaged = 1}},
      {"not IPv4 behind IPv4 ethertype", testing::ethernet(with([](auto& p) { p[0] = 0x65; })), 0, {.damaged = 1}},
  };
  TempDir dir;
  std::vector<Record> records;
  CaptureReadCounts expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up here for the combined file read below.
    records.push_back({c.record, c.original_length, kTime});
    // Each case alone.
    testing::write_pcap(dir / "one.pcap", DLT_EN10MB, {records.back()});
    // Filtered to kGroup, so other destinations count as not_matching instead of datagrams.
    auto reader = CaptureReader::open(dir / "one.pcap", {kGroup.address, kGroup.port});
    const Delivered d = read_all(std::move(reader));
    EXPECT_EQ(d.error, "");
    // Each case lists its counts without records; every single-record file has exactly one.
    CaptureReadCounts want = c.counts;
    want.records = 1;
    EXPECT_EQ(d.counts, want);
    expected.records += 1;
    expected.datagrams += c.counts.datagrams;
    expected.not_udp += c.counts.not_udp;
    expected.not_matching += c.counts.not_matching;
    expected.fragments += c.counts.fragments;
    expected.damaged += c.counts.damaged;
  }
  // All of them in one file, twice over: nothing stops the reading.
  const std::vector<Record> once = records;
  // The copy is needed because inserting a range of a vector into that same vector is not allowed.
  records.insert(records.end(), once.begin(), once.end());
  testing::write_pcap(dir / "all.pcap", DLT_EN10MB, records);
  const Delivered d = read_all(CaptureReader::open(dir / "all.pcap", {kGroup.address, kGroup.port}));
  EXPECT_EQ(d.error, "");
  // Only the "matching" record passes the filter, once in each copy.
  EXPECT_EQ(d.payloads.size(), 2u);
  expected.records *= 2;
  expected.datagrams *= 2;
  expected.not_udp *= 2;
  expected.not_matching *= 2;
  expected.fragments *= 2;
  expected.damaged *= 2;
  // Every count doubles: each case appears twice, and skipping one record does not affect the
  // next.
  EXPECT_EQ(d.counts, expected);
  // Without a filter the other group and port come through.
  EXPECT_EQ(read_all(CaptureReader::open(dir / "all.pcap")).counts.datagrams, 6u);
}

// pcapng stamps count units of the interface's resolution in 64 bits: far more
// than nanoseconds since 1970 hold in a signed 64-bit number (until 2262). Such
// a record is skipped and counted as damaged, never given a wrapped time.
TEST(CaptureReader, PcapngStampsBeyondNanosecondsSince1970AreDamagedRecords) {
  constexpr std::uint64_t kMaxStamp = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint8_t tsresol;
    std::uint64_t stamp;
    std::optional<std::int64_t> time_ns;  // none: skipped as damaged
  };
  // INT64_MAX nanoseconds is 9'223'372'036'854'775'807. 9'223'372'035 seconds fits, 10^10 seconds
  // (10^19 ns) does not, and the stamps near 2^64 or at 2^63 seconds overflow at each resolution.
  const Case cases[] = {
      {"nanoseconds", 9, 1'765'000'000'000'000'123, 1'765'000'000'000'000'123},
      {"whole seconds", 0, 1'765'000'000, 1'765'000'000'000'000'000},
      {"microseconds, last second before 2262", 6, 9'223'372'035'000'000, 9'223'372'035'000'000'000},
      {"10^10 s in microseconds", 6, 10'000'000'000'000'000, std::nullopt},
      {"largest stamp in nanoseconds", 9, kMaxStamp, std::nullopt},
      {"largest stamp in microseconds", 6, kMaxStamp, std::nullopt},
      {"largest stamp in seconds", 0, kMaxStamp, std::nullopt},
      {"2^63 seconds", 0, std::uint64_t{1} << 63, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // time_ns 0 is ignored here because pcapng_stamp is written as the raw stamp.
    Record odd{sensor_packet(), 0, 0, c.stamp};
    std::uint64_t units_per_second = 1;
    for (int i = 0; i < c.tsresol; ++i) units_per_second *= 10;
    // 1'765'000'000 seconds in the case's units. Even at tsresol 9 (1.765 × 10^18) this fits in 64
    // bits and in int64 nanoseconds.
    Record after{sensor_packet(), 0, 0, 1'765'000'000 * units_per_second};
    // DLT_RAW, so the records are bare IPv4 packets.
    const std::vector<std::uint8_t> bytes = testing::pcapng(DLT_RAW, {odd, after}, c.tsresol);
    // Read from memory; the name is only used in messages.
    auto reader = CaptureReader::open_memory(bytes, "stamps.pcapng");
    ASSERT_TRUE(reader.ok()) << reader.error().chain();
    std::vector<std::int64_t> times;
    for (;;) {
      auto next = reader->next();
      ASSERT_TRUE(next.ok()) << next.error().chain();
      if (!*next) break;
      times.push_back((*next)->time_ns);
    }
    // The record after the odd one is read as usual.
    std::vector<std::int64_t> expected;
    if (c.time_ns) expected.push_back(*c.time_ns);
    expected.push_back(1'765'000'000'000'000'000);
    EXPECT_EQ(times, expected);
    // An in-range stamp counts nothing. An out-of-range one counts one damaged record, and the
    // record after it is still delivered.
    EXPECT_EQ(reader->counts().damaged, c.time_ns ? 0u : 1u);
  }
}

TEST(CaptureReader, DamagedFilesAreClearErrorsOrCountedSkips) {
  TempDir dir;
  const auto good_path = dir / "good.pcap";
  const std::vector<Record> three(3, Record{sensor_packet(), 0, kTime});
  testing::write_pcap(good_path, DLT_RAW, three);
  const std::vector<std::uint8_t> good = recording::testing::read_bytes(good_path);
  // Each record is a 16-byte record header, 28 header bytes and 160 payload bytes, 204 in all.
  // Behind the 24-byte file header, three records make the file 636 bytes.
  const std::size_t record = 16 + 28 + 160;
  ASSERT_EQ(good.size(), 24 + 3 * record);
  // Returns a copy of `good` with `bytes` written over it starting at offset `at`.
  auto changed = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> out = good;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // part of the error; empty: none
    std::size_t datagrams;
    std::uint64_t damaged;
  };
  // Offset 20 is the file header's link type, 24 + 8 the first record's captured length, and 24 +
  // record + 8 the second's. Cutting 9 bytes into the second record header leaves one datagram and
  // one damaged skip. Dropping 50 bytes damages only the third record. Bytes {1, 0, 5, 0} read as
  // 327681, over the snapshot length 262144.
  const Case cases[] = {
      {"intact", good, "", 3, 0},
      {"empty file", {}, "f.pcap\": it is empty", 0, 0},
      {"file header cut", cut(10), "f.pcap\": truncated dump file", 0, 0},
      {"wrong magic", changed(0, {'G', 'I', 'F', '8'}), "f.pcap\": unknown file format", 0, 0},
      {"unsupported link type", changed(20, {189, 0, 0, 0}), "Unsupported link type 189 (USB_LINUX)", 0, 0},
      {"record header cut", cut(24 + record + 9), "", 1, 1},
      {"last record cut", cut(24 + 3 * record - 50), "", 2, 1},
      {"huge record length", changed(24 + record + 8, {0xff, 0xff, 0xff, 0x7f}),
       "f.pcap\" after 1 records: invalid packet capture length 2147483647", 1, 0},
      {"record length beyond the snapshot length", changed(24 + 8, {0x01, 0x00, 0x05, 0x00}),
       "f.pcap\" after 0 records: invalid packet capture length 327681", 0, 0},
  };
  // Refused files must not keep their descriptors (or memory streams) open.
  const std::size_t descriptors_before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From a file and from memory: the same outcome.
    recording::testing::write_bytes(dir / "f.pcap", c.bytes);
    for (int from_memory = 0; from_memory < 2; ++from_memory) {
      const Delivered d = read_all(from_memory ? CaptureReader::open_memory(c.bytes, (dir / "f.pcap").string())
                                               : CaptureReader::open(dir / "f.pcap"));
      if (c.error.empty()) {
        EXPECT_EQ(d.error, "");
      } else {
        // The expected text is matched as a substring, since the error chain adds text around it.
        EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
      }
      EXPECT_EQ(d.payloads.size(), c.datagrams);
      EXPECT_EQ(d.counts.damaged, c.damaged);
    }
  }
  // Checked after every case was read from both sources, refused ones included.
  EXPECT_EQ(open_descriptors(), descriptors_before);
  const Delivered missing = read_all(CaptureReader::open(dir / "missing.pcap"));
  // The error for a missing file names both the failed open and the OS error.
  EXPECT_NE(missing.error.find("Cannot open capture file"), std::string::npos);
  EXPECT_NE(missing.error.find("No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace halvex::capture
