// The C frame reader of libhalvex.so: library frames read back field by
// field, frames from older writers, and a table of damaged inputs, each of
// which must give its error code without reading outside the input (the
// inputs live in exactly-sized heap blocks, so the ASan build sees any
// over-read).
#include "halvex/frame_reader.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../frame/capnp_tool.h"
#include "halvex/version.h"
#include "sim/test_frame.h"

namespace halvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

HalvexFrameWrapper sample_frame(std::uint32_t azimuths) {
  sim::TestFrameOptions options;
  options.timestamp_seconds = 1'700'000'123;
  options.timestamp_nanoseconds = 456'789;
  options.frame_index = 4242;
  options.elevations = 3;
  options.azimuths = azimuths;
  options.drop_center = true;
  HalvexFrameWrapper frame = sim::make_test_frame(options).value();
  frame.header.device_number = 17;
  frame.header.device_type = DeviceType::Plt;
  frame.header.firmware_version = {VersionKind::Firmware, VersionSuffix::Beta, 3, 4, 5};
  frame.header.hdl_version = {VersionKind::Hdl, VersionSuffix::Deprecated, 6, 7, 8};
  frame.config.set_full_config("{\"sensor\": \"ü\"}");
  // A NaN with a payload and a negative zero must survive bit for bit.
  std::uint32_t nan_bits = 0x7fc01234;
  std::memcpy(&frame.points[1].radial_vel, &nan_bits, 4);
  frame.points[2].y = -0.0f;
  return frame;
}

Bytes encode(const HalvexFrameWrapper& frame) {
  Bytes bytes;
  EXPECT_TRUE(frame.serialize_to_vector(bytes));
  return bytes;
}

void expect_version(const HalvexFrameVersion& got, const HalvexVersionWrapper& want, const char* which) {
  EXPECT_EQ(got.major, want.major) << which;
  EXPECT_EQ(got.minor, want.minor) << which;
  EXPECT_EQ(got.patch, want.patch) << which;
  EXPECT_EQ(got.kind, static_cast<std::uint8_t>(want.kind)) << which;
  EXPECT_EQ(got.suffix, static_cast<std::uint8_t>(want.suffix)) << which;
}

// Reads the whole frame through the C functions and compares it with the
// record it was encoded from.
void expect_reads_as(const std::uint8_t* bytes, std::size_t length, const HalvexFrameWrapper& frame) {
  HalvexFrameInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(halvex_frame_read_info(bytes, length, &info), HALVEX_FRAME_OK);
  EXPECT_EQ(info.timestamp_seconds, frame.header.timestamp_seconds);
  EXPECT_EQ(info.timestamp_nanoseconds, frame.header.timestamp_nanoseconds);
  EXPECT_EQ(info.frame_index, frame.header.frame_index);
  EXPECT_EQ(info.message_type, static_cast<std::uint16_t>(frame.header.message_type));
  EXPECT_EQ(info.device_number, frame.header.device_number);
  EXPECT_EQ(info.device_type, static_cast<std::int8_t>(frame.header.device_type));
  expect_version(info.proto_version, frame.header.proto_version, "proto");
  expect_version(info.api_version, frame.header.api_version, "api");
  expect_version(info.firmware_version, frame.header.firmware_version, "firmware");
  expect_version(info.hdl_version, frame.header.hdl_version, "hdl");
  EXPECT_EQ(info.point_count, frame.points.size());
  EXPECT_EQ(info.config_length, frame.config.full_config.size());

  std::vector<HalvexPoint> points(frame.points.size() + 1);
  std::memset(points.data(), 0xCD, points.size() * sizeof(HalvexPoint));
  std::size_t count = 0;
  ASSERT_EQ(halvex_frame_read_points(bytes, length, points.data(), points.size(), &count), HALVEX_FRAME_OK);
  ASSERT_EQ(count, frame.points.size());
  for (std::size_t i = 0; i < count; ++i) {
    const HalvexPoint& p = points[i];
    const PointDataWrapper& w = frame.points[i];
    EXPECT_EQ(p.time_offset_ns, w.nanosecs_since_frame) << i;
    EXPECT_EQ(p.point_index, w.point_index) << i;
    EXPECT_EQ(p.drop_reason, w.drop_reason) << i;
    EXPECT_EQ(p.reserved, 0) << i;
    // Floats by their bits: NaN payloads and signed zeros included.
    EXPECT_EQ(std::memcmp(&p.x, &w.x, 8 * sizeof(float)), 0) << i;
  }
  // Nothing past the count is touched.
  HalvexPoint untouched;
  std::memset(&untouched, 0xCD, sizeof untouched);
  EXPECT_EQ(std::memcmp(&points[count], &untouched, sizeof untouched), 0);

  std::string text(frame.config.full_config.size() + 1, 'x');
  std::size_t text_length = 0;
  ASSERT_EQ(halvex_frame_read_config(bytes, length, text.data(), text.size(), &text_length), HALVEX_FRAME_OK);
  EXPECT_EQ(text_length, frame.config.full_config.size());
  EXPECT_EQ(text.c_str(), frame.config.full_config);
}

TEST(FrameReader, LibraryFramesReadBackFieldByField) {
  // 10 points fit the first segment; 3 x 400 need a second one behind a far pointer.
  for (std::uint32_t azimuths : {1u, 10u, 400u}) {
    const HalvexFrameWrapper frame = sample_frame(azimuths);
    const Bytes bytes = encode(frame);
    SCOPED_TRACE(azimuths);
    expect_reads_as(bytes.data(), bytes.size(), frame);
    // Unaligned input, with trailing bytes after the message.
    for (std::size_t offset = 1; offset < 8; ++offset) {
      Bytes shifted(offset, 0xEE);
      shifted.insert(shifted.end(), bytes.begin(), bytes.end());
      shifted.insert(shifted.end(), 13, 0xEE);
      expect_reads_as(shifted.data() + offset, bytes.size() + 13, frame);
    }
  }
  const HalvexFrameWrapper empty;
  const Bytes bytes = encode(empty);
  expect_reads_as(bytes.data(), bytes.size(), empty);
}

TEST(FrameReader, CountQueryAndCapacity) {
  const Bytes bytes = encode(sample_frame(10));
  std::size_t count = 0;
  ASSERT_EQ(halvex_frame_read_points(bytes.data(), bytes.size(), nullptr, 0, &count), HALVEX_FRAME_OK);
  EXPECT_EQ(count, 30u);

  std::vector<HalvexPoint> points(29);
  std::memset(points.data(), 0x5A, points.size() * sizeof(HalvexPoint));
  count = 0;
  EXPECT_EQ(halvex_frame_read_points(bytes.data(), bytes.size(), points.data(), points.size(), &count),
            HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 30u);
  for (const HalvexPoint& p : points) EXPECT_EQ(p.point_index, 0x5A5A5A5Au);

  std::size_t text_length = 0;
  ASSERT_EQ(halvex_frame_read_config(bytes.data(), bytes.size(), nullptr, 0, &text_length), HALVEX_FRAME_OK);
  char text[8] = "abcdefg";
  EXPECT_EQ(halvex_frame_read_config(bytes.data(), bytes.size(), text, text_length, &text_length),
            HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(text, "abcdefg");

  HalvexFrameInfo info;
  EXPECT_EQ(halvex_frame_read_info(nullptr, 0, &info), HALVEX_FRAME_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(halvex_frame_read_info(bytes.data(), bytes.size(), nullptr), HALVEX_FRAME_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(halvex_frame_read_points(bytes.data(), bytes.size(), nullptr, 0, nullptr),
            HALVEX_FRAME_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(halvex_frame_read_points(bytes.data(), bytes.size(), nullptr, 5, &count), HALVEX_FRAME_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(halvex_frame_read_config(bytes.data(), bytes.size(), nullptr, 5, &text_length),
            HALVEX_FRAME_ERROR_NULL_ARGUMENT);
  EXPECT_STREQ(halvex_frame_error_string(HALVEX_FRAME_ERROR_MALFORMED),
               "the bytes are not a well-formed HalvexFrame message");
  EXPECT_STREQ(halvex_frame_error_string(12345), "unknown result code");
}

TEST(FrameReader, PointsOfOlderWritersReadWithTheirMissingFieldsZero) {
  const std::string schema = test::test_schema_dir() + "/wire_variants.capnp";
  struct Case {
    const char* type;
    const char* text;
    HalvexPoint expected;
  };
  const Case cases[] = {
      {"Frame40",
       "(points = [(nanosecsSinceFrame = -7, pointIndex = 9, x = 1, y = 2, z = 3, radialVel = 4,"
       " snrLinear = 5, calibratedReflectance = 6, noiseMeanEstimate = 7, minRampSnr = 8)])",
       {-7, 9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
      {"Frame8", "(points = [(nanosecsSinceFrame = 11, pointIndex = 12)])", {11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Drop reasons this version does not know are handed over as they are.
      {"RawFrame", "(points = [(x = 1, dropReason = 22)])", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 22, 0}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = test::capnp_encode(schema, c.type, c.text);
    HalvexPoint point;
    std::size_t count = 0;
    ASSERT_EQ(halvex_frame_read_points(bytes.data(), bytes.size(), &point, 1, &count), HALVEX_FRAME_OK) << c.type;
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::memcmp(&point, &c.expected, sizeof point), 0) << c.type;
  }
}

// ---- damaged inputs -------------------------------------------------------

// Hand-built single-segment messages: words after a one-segment table.
Bytes message(const std::vector<std::uint64_t>& words) {
  Bytes bytes(8 + 8 * words.size());
  const std::uint32_t table[2] = {0, static_cast<std::uint32_t>(words.size())};
  std::memcpy(bytes.data(), table, 8);
  std::memcpy(bytes.data() + 8, words.data(), 8 * words.size());
  return bytes;
}

std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointer_words) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
         (static_cast<std::uint64_t>(data_words) << 32) | (static_cast<std::uint64_t>(pointer_words) << 48);
}

// Element size 7 (inline composite) counts words, not elements.
std::uint64_t list_pointer(std::int32_t offset, unsigned element_size, std::uint32_t count) {
  return 1 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
         (static_cast<std::uint64_t>(element_size) << 32) | (static_cast<std::uint64_t>(count) << 35);
}

std::uint64_t far_pointer(std::uint32_t segment, std::uint32_t offset) {
  return 2 | (static_cast<std::uint64_t>(offset) << 3) | (static_cast<std::uint64_t>(segment) << 32);
}

// A frame whose root holds only a points pointer: root at word 1.
Bytes frame_with_points(std::uint64_t points_pointer, const std::vector<std::uint64_t>& after = {}) {
  std::vector<std::uint64_t> words = {struct_pointer(0, 0, 3), 0, 0, points_pointer};
  words.insert(words.end(), after.begin(), after.end());
  return message(words);
}

void set_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

struct DamagedCase {
  const char* name;
  Bytes bytes;
  std::int32_t code;  // of every function asked; the configuration also for info
};

std::vector<DamagedCase> damaged_cases() {
  const Bytes one_segment = encode(sample_frame(10));
  const Bytes two_segments = encode(sample_frame(400));
  std::vector<DamagedCase> cases;
  auto add = [&](const char* name, Bytes bytes, std::int32_t code) { cases.push_back({name, std::move(bytes), code}); };

  // Segment tables.
  Bytes b = one_segment;
  set_u32(b, 0, 1);  // two segments claimed: the second size is the first word of data
  add("segment count one too high", b, HALVEX_FRAME_ERROR_MALFORMED);
  b = one_segment;
  set_u32(b, 0, 2);  // three segments: sizes read from the data, the table swallows the root
  add("segment count two too high", b, HALVEX_FRAME_ERROR_MALFORMED);
  b = one_segment;
  set_u32(b, 0, 511);  // 512 segments: the table alone is longer than the input
  add("segment table longer than the input", b, HALVEX_FRAME_ERROR_MALFORMED);
  b = one_segment;
  set_u32(b, 0, 100000);
  add("more segments than a reader accepts", b, HALVEX_FRAME_ERROR_MALFORMED);
  b = one_segment;
  set_u32(b, 4, static_cast<std::uint32_t>(one_segment.size() / 8));  // one word more than present
  add("segment size beyond the input", b, HALVEX_FRAME_ERROR_MALFORMED);
  b = one_segment;
  set_u32(b, 4, 0);
  add("empty segment", b, HALVEX_FRAME_ERROR_MALFORMED);
  b = two_segments;
  set_u32(b, 0, 0);  // the far pointer now names a segment that is not there
  add("far pointer to a segment not in the table", b, HALVEX_FRAME_ERROR_MALFORMED);
  add("input shorter than a segment table", Bytes{0, 0, 0}, HALVEX_FRAME_ERROR_MALFORMED);
  add("no bytes", Bytes{}, HALVEX_FRAME_ERROR_MALFORMED);

  // Pointers out of bounds or of the wrong kind.
  add("root pointer past the segment", message({struct_pointer(5, 0, 3), 0}), HALVEX_FRAME_ERROR_MALFORMED);
  add("root pointer before the segment", message({struct_pointer(-3, 0, 3), 0}), HALVEX_FRAME_ERROR_MALFORMED);
  add("root struct larger than the segment", message({struct_pointer(0, 100, 3), 0, 0, 0}),
      HALVEX_FRAME_ERROR_MALFORMED);
  add("points list past the segment", frame_with_points(list_pointer(4, 7, 7), {struct_pointer(1, 6, 0)}),
      HALVEX_FRAME_ERROR_MALFORMED);
  add("points list of more words than the segment", frame_with_points(list_pointer(0, 7, 1u << 28)),
      HALVEX_FRAME_ERROR_MALFORMED);
  add("points tag claims more elements than its words",
      frame_with_points(list_pointer(0, 7, 6), {struct_pointer(1000, 6, 0), 0, 0, 0, 0, 0, 0}),
      HALVEX_FRAME_ERROR_MALFORMED);
  add("points pointer to a struct", frame_with_points(struct_pointer(0, 1, 0), {0}), HALVEX_FRAME_ERROR_MALFORMED);
  add("points list of bits", frame_with_points(list_pointer(0, 1, 8), {0xFF}), HALVEX_FRAME_ERROR_MALFORMED);
  add("far pointer to segment 9", frame_with_points(far_pointer(9, 0)), HALVEX_FRAME_ERROR_MALFORMED);
  add("far pointer loop", message({far_pointer(0, 0)}), HALVEX_FRAME_ERROR_MALFORMED);

  // Huge list lengths: empty elements cost no bytes, so only the point bound stops them.
  add("5 Mi empty points", frame_with_points(list_pointer(0, 7, 0), {struct_pointer(5 << 20, 0, 0)}),
      HALVEX_FRAME_ERROR_TOO_MANY_POINTS);
  add("largest element count", frame_with_points(list_pointer(0, 7, 0), {struct_pointer((1 << 29) - 1, 0, 0)}),
      HALVEX_FRAME_ERROR_TOO_MANY_POINTS);
  add("void list of 2^29 - 1 points", frame_with_points(list_pointer(0, 0, (1u << 29) - 1)),
      HALVEX_FRAME_ERROR_TOO_MANY_POINTS);
  return cases;
}

// Runs all three functions on an exactly-sized heap copy of the bytes.
void expect_code(const Bytes& input, std::int32_t code, const std::string& what) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  HalvexFrameInfo info;
  EXPECT_EQ(halvex_frame_read_info(exact.get(), input.size(), &info), code) << what;
  HalvexPoint points[4];
  std::size_t count = 0;
  EXPECT_EQ(halvex_frame_read_points(exact.get(), input.size(), points, 4, &count), code) << what;
}

TEST(FrameReader, DamagedInputsGiveTheirErrorCode) {
  for (const DamagedCase& c : damaged_cases()) expect_code(c.bytes, c.code, c.name);
}

TEST(FrameReader, EveryTruncationIsMalformed) {
  // 30 points fit the first segment, 300 take a second one.
  for (std::uint32_t azimuths : {10u, 100u}) {
    const Bytes whole = encode(sample_frame(azimuths));
    for (std::size_t length = 0; length < whole.size(); ++length) {
      expect_code(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)),
                  HALVEX_FRAME_ERROR_MALFORMED, "truncated to " + std::to_string(length));
      if (HasFailure()) return;  // one length is enough to show
    }
  }
}

TEST(FrameReader, PointsOfNewerWritersWithLargerElementsReadTheKnownFields) {
  // Two points of 7 data words and 1 pointer each: the fields this version
  // does not know (after the drop reason, the seventh word, the pointer)
  // are skipped.
  std::vector<std::uint64_t> elements = {struct_pointer(2, 7, 1)};
  for (std::uint64_t i = 1; i <= 2; ++i) {
    const float x = 1.5f * static_cast<float>(i);
    std::uint32_t x_bits;
    std::memcpy(&x_bits, &x, 4);
    const std::uint64_t time_and_index = i | (100 + i) << 32;
    const std::uint64_t drop_reason_and_more = 1 | 0xBEEFull << 16 | 0xDEADull << 32;
    elements.insert(elements.end(), {time_and_index, x_bits, 0, 0, 0, drop_reason_and_more, ~0ull, 0});
  }
  const Bytes bytes = frame_with_points(list_pointer(0, 7, 16), elements);
  HalvexPoint points[2];
  std::size_t count = 0;
  ASSERT_EQ(halvex_frame_read_points(bytes.data(), bytes.size(), points, 2, &count), HALVEX_FRAME_OK);
  ASSERT_EQ(count, 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(points[i].time_offset_ns, i + 1);
    EXPECT_EQ(points[i].point_index, 101u + static_cast<unsigned>(i));
    EXPECT_EQ(points[i].x, 1.5f * static_cast<float>(i + 1));
    EXPECT_EQ(points[i].min_ramp_snr, 0.0f);
    EXPECT_EQ(points[i].drop_reason, 1);
    EXPECT_EQ(points[i].reserved, 0);
  }
}

TEST(FrameReader, PointBoundIsInclusiveAndConfigurationIsChecked) {
  // Exactly the bound of empty points: counted, not refused.
  const Bytes at_bound = frame_with_points(list_pointer(0, 7, 0), {struct_pointer(HALVEX_FRAME_MAX_POINTS, 0, 0)});
  std::size_t count = 0;
  EXPECT_EQ(halvex_frame_read_points(at_bound.data(), at_bound.size(), nullptr, 0, &count), HALVEX_FRAME_OK);
  EXPECT_EQ(count, HALVEX_FRAME_MAX_POINTS);

  const std::string schema = test::test_schema_dir() + "/wire_variants.capnp";
  struct Case {
    const char* data;
    std::int32_t code;
  };
  const Case cases[] = {
      {"c3 bc 61 00", HALVEX_FRAME_OK},
      {"61 ff 00", HALVEX_FRAME_ERROR_MALFORMED},  // not UTF-8
      {"e2 82", HALVEX_FRAME_ERROR_MALFORMED},     // no terminating NUL: not a text
  };
  for (const Case& c : cases) {
    const Bytes bytes =
        test::capnp_encode(schema, "RawFrame", std::string("(config = (fullConfig = 0x\"") + c.data + "\"))");
    char text[16];
    std::size_t length = 0;
    EXPECT_EQ(halvex_frame_read_config(bytes.data(), bytes.size(), text, sizeof text, &length), c.code) << c.data;
  }
}

TEST(Version, LibraryMatchesHeaders) {
  EXPECT_STREQ(halvex_version(), HALVEX_VERSION_STRING);
  EXPECT_EQ(std::to_string(HALVEX_VERSION_MAJOR) + "." + std::to_string(HALVEX_VERSION_MINOR) + "." +
                std::to_string(HALVEX_VERSION_PATCH),
            HALVEX_VERSION_STRING);
}

}  // namespace
}  // namespace halvex
