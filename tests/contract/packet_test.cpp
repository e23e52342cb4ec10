// The sensor datagram parser, the packet timestamp and the ramp counter
// arithmetic, driven by tables of datagrams and values.
#include "peltra/contract/packet.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvex::peltra {
namespace {

// A datagram of `size` bytes whose every byte differs, so that a field read
// from the wrong offset shows up.
std::vector<std::uint8_t> patterned_datagram(std::size_t size, std::uint8_t opcode) {
  // Byte i is (i * 7 + 3) mod 256. Because 7 is odd, any 256 consecutive positions hold distinct
  // values. For example, bytes 1 and 2 are 10 and 17.
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The opcode overwrites byte 0; a size-0 datagram stays empty.
  if (size > 0) bytes[0] = opcode;
  return bytes;
}

// Little-endian: p[0] is the low byte. With the pattern above, bytes 10 and 17 give 17 * 256 + 10
// = 4362.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A variant index that never occurs, marking rows that must fail.
constexpr int kNoVariant = -1;

struct ParseCase {
  std::size_t size;
  std::uint8_t opcode;
  int variant;        // index into PeltraUdpPacket::payload, or kNoVariant on failure
  const char* error;  // the exact failure text, or empty
};

// Value-parameterised fixture; each ParseCase below runs as its own test.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// A successful parse must follow the fixed frame: opcode at byte 0, sequence id in bytes 1 and 2,
// eight header bytes from byte 3, payload from byte 11, and the last two bytes as trailer. That
// frame makes 13 bytes the smallest datagram.
TEST_P(ParseTable, ParsesOrFailsWithTheExactText) {
  const ParseCase& c = GetParam();
  const auto bytes = patterned_datagram(c.size, c.opcode);
  const auto result = PeltraUdpPacket::parse(bytes);
  if (c.variant == kNoVariant) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().cause(), nullptr);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error().message();
  const PeltraUdpPacket& packet = *result;
  // Opcodes 1 to 6 map to variant indices 0 to 5, as the table rows show.
  EXPECT_EQ(static_cast<int>(packet.payload.index()), c.variant);
  EXPECT_EQ(packet.opcode, c.opcode);
  EXPECT_EQ(packet.sequence_id, le16(&bytes[1]));
  EXPECT_TRUE(std::equal(packet.header_bytes.begin(), packet.header_bytes.end(), bytes.begin() + 3));
  EXPECT_EQ(packet.trailer, le16(&bytes[c.size - 2]));

  // The payload is everything between the 11-byte header and the 2-byte trailer.
  const std::vector<std::uint8_t> payload(bytes.begin() + 11, bytes.end() - 2);
  // Only the three raw variants keep payload bytes as they are. The DSP, health and Sdl decodings
  // are checked field by field further down.
  if (const auto* o = std::get_if<Opcode1>(&packet.payload)) {
    EXPECT_EQ(o->payload, payload);
  }
  if (const auto* o = std::get_if<Opcode2>(&packet.payload)) {
    EXPECT_EQ(o->payload, payload);
  }
  if (const auto* o = std::get_if<Opcode3>(&packet.payload)) {
    EXPECT_EQ(o->payload, payload);
  }
}

// Payload length is size minus 13. That fixes exact sizes of 160 for opcode 4 (147-byte payload),
// 277 for opcode 5 (264) and 22 for opcode 6 (9); opcodes 1 to 3 take any length from 13. For
// example, 159 bytes with opcode 4 gives 146. Bad opcodes print as two lowercase hex digits. 65507
// is the largest UDP payload over IPv4.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ParseTable,
    ::testing::Values(
        ParseCase{0, 0, kNoVariant, "Packet too small: expected at least 13 bytes, got 0"},
        ParseCase{1, 4, kNoVariant, "Packet too small: expected at least 13 bytes, got 1"},
        ParseCase{12, 1, kNoVariant, "Packet too small: expected at least 13 bytes, got 12"},
        // The length is judged before the opcode.
        ParseCase{12, 0, kNoVariant, "Packet too small: expected at least 13 bytes, got 12"}, ParseCase{13, 1, 0, ""},
        ParseCase{14, 2, 1, ""}, ParseCase{1000, 3, 2, ""}, ParseCase{13, 0, kNoVariant, "Invalid opcode: 0x00"},
        ParseCase{160, 0, kNoVariant, "Invalid opcode: 0x00"}, ParseCase{13, 7, kNoVariant, "Invalid opcode: 0x07"},
        ParseCase{13, 0xab, kNoVariant, "Invalid opcode: 0xab"}, ParseCase{13, 255, kNoVariant, "Invalid opcode: 0xff"},
        ParseCase{160, 4, 3, ""},
        ParseCase{159, 4, kNoVariant, "Payload size mismatch for Dsp: expected 147 bytes, got 146"},
        ParseCase{161, 4, kNoVariant, "Payload size mismatch for Dsp: expected 147 bytes, got 148"},
        ParseCase{13, 4, kNoVariant, "Payload size mismatch for Dsp: expected 147 bytes, got 0"},
        ParseCase{277, 4, kNoVariant, "Payload size mismatch for Dsp: expected 147 bytes, got 264"},
        ParseCase{277, 5, 4, ""},
        ParseCase{278, 5, kNoVariant, "Payload size mismatch for Health: expected 264 bytes, got 265"},
        ParseCase{276, 5, kNoVariant, "Payload size mismatch for Health: expected 264 bytes, got 263"},
        ParseCase{160, 5, kNoVariant, "Payload size mismatch for Health: expected 264 bytes, got 147"},
        ParseCase{300, 5, kNoVariant, "Payload size mismatch for Health: expected 264 bytes, got 287"},
        ParseCase{22, 6, 5, ""}, ParseCase{21, 6, kNoVariant, "Payload size mismatch for Sdl: expected 9 bytes, got 8"},
        ParseCase{23, 6, kNoVariant, "Payload size mismatch for Sdl: expected 9 bytes, got 10"},
        ParseCase{65507, 1, 0, ""}));

TEST(Parse, OpcodeOneWithNoPayload) {
  // Exactly 13 bytes is header plus trailer with nothing between.
  const std::vector<std::uint8_t> bytes(13, 0);
  auto bytes1 = bytes;
  bytes1[0] = 1;
  const auto result = PeltraUdpPacket::parse(bytes1);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(std::holds_alternative<Opcode1>(result->payload));
  EXPECT_TRUE(std::get<Opcode1>(result->payload).payload.empty());
}

TEST(Parse, OpcodeThreeKeepsItsPayloadBytes) {
  const auto bytes = patterned_datagram(1000, 3);
  const auto result = PeltraUdpPacket::parse(bytes);
  ASSERT_TRUE(result.ok());
  // 1000 - 13 = 987 payload bytes.
  EXPECT_EQ(std::get<Opcode3>(result->payload).payload.size(), 987u);
}

// Header bytes 3..10 and the trailer are carried, never judged.
TEST(Parse, HeaderAndTrailerBytesPassThroughWhateverTheirValue) {
  // 0xff makes fill + i wrap past 255; for example, byte 3 becomes 2.
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x5a}, std::uint8_t{0xff}}) {
    std::vector<std::uint8_t> bytes(kDspDatagramSize, 0);
    bytes[0] = 4;
    // Low byte first, so bytes 0x34 then 0x12 read as 0x1234.
    bytes[1] = 0x34;
    bytes[2] = 0x12;
    for (std::size_t i = 3; i <= 10; ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
    // Bytes 158 and 159 are the trailer of a 160-byte DSP datagram. For fill 0x5a the trailer
    // reads 0xa55a.
    bytes[158] = fill;
    bytes[159] = static_cast<std::uint8_t>(~fill);
    const auto result = PeltraUdpPacket::parse(bytes);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->sequence_id, 0x1234);
    // header_bytes[i] holds datagram byte i + 3.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(result->header_bytes[i], static_cast<std::uint8_t>(fill + i + 3));
    EXPECT_EQ(result->trailer, static_cast<std::uint16_t>(fill | (static_cast<std::uint8_t>(~fill) << 8)));
  }
}

// Values include a negative beamsteer, peak fields with the top bit set and 32-bit values near
// their maximum, so a wrong width or sign shows in the round trip.
DspMessage sample_dsp(std::uint16_t ramp) {
  DspMessage m;
  m.timestamp.low = 0x0102030405060708ull;
  m.timestamp.high = 0x090a0b0cu;
  m.ramp_count = ramp;
  m.laser_waveform = 1;
  m.beamsteer = -12345;
  m.switch_setting = 15;
  m.mirror_dir = 3;
  for (std::size_t i = 0; i < 8; ++i) {
    m.peaks[i] = PeakRecord{static_cast<std::uint16_t>(100 + i), static_cast<std::uint16_t>(0x8000 + i),
                            0x11111111u * static_cast<std::uint32_t>(i + 1),
                            0xfffffff0u + static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)};
  }
  return m;
}

// Every field sits at its documented little-endian offset.
TEST(Parse, DspFieldsAtTheirOffsets) {
  std::vector<std::uint8_t> bytes(kDspDatagramSize, 0);
  bytes[0] = 4;
  std::uint8_t* p = bytes.data() + 11;
  for (int i = 0; i < 12; ++i) p[i] = static_cast<std::uint8_t>(i + 1);  // timestamp
  p[12] = 0x8f;
  p[13] = 0x01;  // ramp_count 399
  p[14] = 7;     // waveform: neither up nor down, still passed on
  p[15] = 0x38;
  // 0xff38 read as a signed 16-bit value is 65336 - 65536 = -200.
  p[16] = 0xff;  // beamsteer -200
  p[17] = 9;
  p[18] = 1;
  // Peak 7 starts at 19 + 112 = 131 bytes into the payload. Only it is filled, so a peak read from
  // the wrong slot shows up.
  std::uint8_t* peak7 = p + 19 + 16 * 7;
  peak7[0] = 0x01;
  peak7[1] = 0x02;  // nme
  peak7[2] = 0x03;
  peak7[3] = 0x04;  // bin
  peak7[4] = 0x05;
  peak7[5] = 0x06;
  peak7[6] = 0x07;
  peak7[7] = 0x08;
  peak7[8] = 0x09;
  peak7[9] = 0x0a;
  peak7[10] = 0x0b;
  peak7[11] = 0x0c;
  peak7[12] = 0x0d;
  peak7[13] = 0x0e;
  peak7[14] = 0x0f;
  peak7[15] = 0x10;
  const auto result = PeltraUdpPacket::parse(bytes);
  ASSERT_TRUE(result.ok());
  const auto& m = std::get<DspMessage>(result->payload);
  // Little-endian: byte values 1 to 8 read as 0x0807060504030201.
  EXPECT_EQ(m.timestamp.low, 0x0807060504030201ull);
  EXPECT_EQ(m.timestamp.high, 0x0c0b0a09u);
  EXPECT_EQ(m.ramp_count, 399);
  EXPECT_EQ(m.laser_waveform, 7);
  EXPECT_EQ(m.beamsteer, -200);
  EXPECT_EQ(m.switch_setting, 9);
  EXPECT_EQ(m.mirror_dir, 1);
  // Peak fields are a 16-bit pair followed by three 32-bit values, each little-endian.
  EXPECT_EQ(m.peaks[7], (PeakRecord{0x0201, 0x0403, 0x08070605u, 0x0c0b0a09u, 0x100f0e0du}));
  // The untouched peaks must decode to an all-zero record.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(m.peaks[i], PeakRecord{});
}

// Health payload layout: 92 status bytes, a 64-bit frame count at 92, 64-bit ramps at 100, 32-bit
// drop count at 108, 5 reserved bytes at 112, then an embedded DSP message at 117. That gives 117
// + 147 = 264 bytes.
TEST(Parse, HealthFieldsAtTheirOffsets) {
  std::vector<std::uint8_t> bytes(kHealthDatagramSize, 0);
  bytes[0] = 5;
  std::uint8_t* p = bytes.data() + 11;
  for (int i = 0; i < 92; ++i) p[i] = static_cast<std::uint8_t>(200 + i);
  for (int i = 0; i < 8; ++i) p[92 + i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) p[100 + i] = static_cast<std::uint8_t>(0x20 + i);
  for (int i = 0; i < 4; ++i) p[108 + i] = static_cast<std::uint8_t>(0x30 + i);
  for (int i = 0; i < 5; ++i) p[112 + i] = static_cast<std::uint8_t>(0x40 + i);
  // Writes a DSP message in place with the encoder, so the embedded part is checked against the
  // same layout the parser reads.
  sample_dsp(398).encode(p + 117);
  const auto result = PeltraUdpPacket::parse(bytes);
  ASSERT_TRUE(result.ok());
  const auto& h = std::get<HealthMessage>(result->payload);
  for (int i = 0; i < 92; ++i) EXPECT_EQ(h.status[i], static_cast<std::uint8_t>(200 + i));
  EXPECT_EQ(h.frame_count, 0x1716151413121110ull);
  EXPECT_EQ(h.ramps, 0x2726252423222120ull);
  EXPECT_EQ(h.total_drops_count, 0x33323130u);
  EXPECT_EQ(h.reserved, (std::array<std::uint8_t, 5>{0x40, 0x41, 0x42, 0x43, 0x44}));
  EXPECT_EQ(h.dsp, sample_dsp(398));
}

TEST(Parse, SdlFields) {
  // 13 framing bytes plus the 9-byte Sdl payload: 7 bytes of field0 and a little-endian 16-bit
  // field1.
  std::vector<std::uint8_t> bytes(22, 0);
  bytes[0] = 6;
  for (int i = 0; i < 7; ++i) bytes[11 + i] = static_cast<std::uint8_t>(i + 1);
  bytes[18] = 0xcd;
  bytes[19] = 0xab;
  const auto result = PeltraUdpPacket::parse(bytes);
  ASSERT_TRUE(result.ok());
  const auto& sdl = std::get<SdlMessage>(result->payload);
  EXPECT_EQ(sdl.field0, (std::array<std::uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sdl.field1, 0xabcd);
}

// The packet owns its data: reusing the receive buffer changes nothing.
TEST(Parse, PacketDoesNotReferToTheBuffer) {
  std::vector<std::uint8_t> buffer(64, 0xee);
  buffer[0] = 2;
  // Only the first 40 of 64 bytes are parsed, so the payload is 27 bytes and the trailer is bytes
  // 38 and 39.
  auto result = PeltraUdpPacket::parse(std::span(buffer.data(), 40));
  ASSERT_TRUE(result.ok());
  std::fill(buffer.begin(), buffer.end(), 0);
  // The buffer was zeroed above, yet the payload still reads 0xee, so the packet holds its own
  // copy.
  EXPECT_EQ(std::get<Opcode2>(result->payload).payload, std::vector<std::uint8_t>(27, 0xee));
  EXPECT_EQ(result->trailer, 0xeeee);
}

TEST(Encode, DatagramsRoundTripThroughTheParser) {
  // Sized for the larger health datagram and reused for both encodings.
  std::uint8_t buffer[kHealthDatagramSize];
  const DspMessage dsp = sample_dsp(7);
  // The encoder returns the number of bytes written. Sequence id 65535 tests the largest 16-bit
  // value.
  ASSERT_EQ(encode_dsp_datagram(dsp, 65535, buffer), kDspDatagramSize);
  auto parsed = PeltraUdpPacket::parse(std::span(buffer, kDspDatagramSize));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->opcode, 4);
  EXPECT_EQ(parsed->sequence_id, 65535);
  EXPECT_EQ(std::get<DspMessage>(parsed->payload), dsp);

  HealthMessage health;
  health.status.fill(0x42);
  health.frame_count = 123456789012345ull;
  health.ramps = 400;
  health.total_drops_count = 17;
  health.reserved = {1, 2, 3, 4, 5};
  health.dsp = sample_dsp(0);
  ASSERT_EQ(encode_health_datagram(health, 9, buffer), kHealthDatagramSize);
  parsed = PeltraUdpPacket::parse(std::span(buffer, kHealthDatagramSize));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->opcode, 5);
  EXPECT_EQ(parsed->sequence_id, 9);
  // Message equality compares every field, including the embedded DSP message.
  EXPECT_EQ(std::get<HealthMessage>(parsed->payload), health);
}

// ---- Timestamp ----

struct TimestampCase {
  // The timestamp is a nanosecond count of high * 2^64 + low.
  std::uint64_t low;
  std::uint32_t high;
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
};

// seconds() is the count divided by 10^9, and nanoseconds() is the remainder. For example, 2^64 =
// 18446744073709551616 ns splits into 18446744073 s and 709551616 ns.
TEST(Timestamp, SecondsAndNanoseconds) {
  const TimestampCase cases[] = {
      {0, 0, 0, 0},
      {999'999'999, 0, 0, 999'999'999},
      {1'000'000'000, 0, 1, 0},
      {1'500'000'000, 0, 1, 500'000'000},
      {1'700'000'000'123'456'789ull, 0, 1'700'000'000, 123'456'789},
      {0xffff'ffff'ffff'ffffull, 0, 18'446'744'073, 709'551'615},
      // 2^64: only the high part set
      {0, 1, 18'446'744'073, 709'551'616},
      // 2^64 + 2^64 - 1
      {0xffff'ffff'ffff'ffffull, 1, 36'893'488'147, 419'103'231},
      // 10^9 * 2^64 - 1: the largest count whose seconds fit 64 bits
      {0xffff'ffff'ffff'ffffull, 999'999'999u, 0xffff'ffff'ffff'ffffull, 999'999'999},
  };
  for (const auto& c : cases) {
    Timestamp t;
    t.low = c.low;
    t.high = c.high;
    EXPECT_EQ(t.seconds(), c.seconds) << c.low << " " << c.high;
    EXPECT_EQ(t.nanoseconds(), c.nanoseconds) << c.low << " " << c.high;
  }
}

TEST(Timestamp, DefaultIsZero) {
  const Timestamp t;
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.seconds(), 0u);
  EXPECT_EQ(t.nanoseconds(), 0u);
}

// Times before the epoch clamp to a zero count. The maximum row assumes a 64-bit nanosecond clock,
// whose latest point, 2^63 - 1 ns, splits into 9223372036 s and 854775807 ns.
TEST(Timestamp, FromSystemTime) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point t;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  };
  const Case cases[] = {
      {epoch, 0, 0},
      {epoch + nanoseconds(1), 0, 1},
      {epoch + seconds(1'700'000'000) + nanoseconds(987'654'321), 1'700'000'000, 987'654'321},
      // Before 1970: the count becomes 0.
      {epoch - nanoseconds(1), 0, 0},
      {epoch - seconds(86'400) + nanoseconds(5), 0, 0},
      {system_clock::time_point::min(), 0, 0},
      {system_clock::time_point::max(), 9'223'372'036, 854'775'807},
  };
  for (const auto& c : cases) {
    Timestamp t;
    t.low = 77;  // overwritten, also by a time before the epoch
    t.high = 5;
    t.set_from_systemtime(c.t);
    // A non-negative signed 64-bit nanosecond count always fits in low, so high is cleared.
    EXPECT_EQ(t.high, 0u);
    EXPECT_EQ(t.seconds(), c.seconds);
    EXPECT_EQ(t.nanoseconds(), c.nanoseconds);
  }
}

TEST(Timestamp, FromSystemTimeMatchesTheClock) {
  const auto before = std::chrono::system_clock::now();
  Timestamp t;
  t.set_from_systemtime(before);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  // The same instant converted by chrono must give the same count.
  EXPECT_EQ(t.count(), static_cast<unsigned __int128>(ns));
}

// ---- count_drops_with_max ----

struct DropsCase {
  // The counter runs from 0 to max and then wraps to 0.
  std::uint16_t previous, current, max;
  int expected;       // missed values; -1 for a repeat (absent)
  const char* error;  // failure text, or null
};

// Missed values are (current - previous - 1) mod (max + 1), and equal values count as a repeat.
// For example, 398 to 1 with max 399 gives -398 mod 400 = 2. When both are out of range, previous
// is reported first.
TEST(CountDropsWithMax, Table) {
  const DropsCase cases[] = {
      {10, 12, 399, 1, nullptr},
      {10, 11, 399, 0, nullptr},
      {399, 0, 399, 0, nullptr},
      {398, 1, 399, 2, nullptr},
      {10, 5, 399, 394, nullptr},
      {0, 399, 399, 398, nullptr},
      {1, 0, 399, 398, nullptr},
      {5, 5, 399, -1, nullptr},
      {0, 0, 0, -1, nullptr},
      {65535, 0, 65535, 0, nullptr},
      {65535, 1, 65535, 1, nullptr},
      {100, 98, 65535, 65533, nullptr},
      {1, 0, 65535, 65534, nullptr},
      {0, 65535, 65535, 65534, nullptr},
      {400, 0, 399, 0, "previous value 400 exceeds max 399"},
      {400, 500, 399, 0, "previous value 400 exceeds max 399"},
      {0, 400, 399, 0, "current value 400 exceeds max 399"},
      {1, 1, 0, 0, "previous value 1 exceeds max 0"},
  };
  for (const auto& c : cases) {
    const auto result = count_drops_with_max(c.previous, c.current, c.max);
    // Labels each failing assertion with its row.
    const std::string where = fmt::format("{} -> {} (max {})", c.previous, c.current, c.max);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << where;
      EXPECT_EQ(result.error().message(), c.error) << where;
      continue;
    }
    ASSERT_TRUE(result.ok()) << where << ": " << result.error().message();
    // A negative expectation means the call succeeds with no count, as for a repeat.
    if (c.expected < 0) {
      EXPECT_FALSE(result->has_value()) << where;
    } else {
      ASSERT_TRUE(result->has_value()) << where;
      // The first dereference unwraps the result, the second the optional count.
      EXPECT_EQ(**result, c.expected) << where;
    }
  }
}

}  // namespace
}  // namespace halvex::peltra
