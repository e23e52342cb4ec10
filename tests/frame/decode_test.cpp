// Decoding messages written by other senders (built here with the capnp
// tool from test schemas): short data sections, values outside the schema,
// invalid text, point groups, and hostile or truncated buffers.
#include <cstring>

#include <gtest/gtest.h>

#include "capnp_tool.h"
#include "sim/test_frame.h"
#include "tests/frame/hostile_frames.h"

namespace halvex {
namespace {

using test::empty_struct_list_frame;
using test::words_to_bytes;

// Messages come from wire_variants.capnp in the test schema directory. Its types let the tests
// write layouts and raw numbers the real frame schema would not produce.
std::vector<std::uint8_t> variant(const std::string& type, const std::string& text) {
  return test::capnp_encode(test::test_schema_dir() + "/wire_variants.capnp", type, text);
}

// Passes the Status back unchanged, so a failed decode can be inspected by the caller.
Status decode(HalvexFrameWrapper& frame, const std::vector<std::uint8_t>& bytes) {
  return frame.update_from_buffer(bytes);
}

// The points of these variants carry shorter data sections than the reader knows. Fields past the
// end of what was sent read as zero rather than failing.
TEST(DecodeFrame, ShortPointDataSectionsReadAsZero) {
  HalvexFrameWrapper frame;
  ASSERT_TRUE(decode(frame, variant("Frame40",
                                    "(points = [(nanosecsSinceFrame = -7, pointIndex = 9, x = 1, y = 2, z = 3,"
                                    " radialVel = 4, snrLinear = 5, calibratedReflectance = 6,"
                                    " noiseMeanEstimate = 7, minRampSnr = 8)])")));
  ASSERT_EQ(frame.points.size(), 1u);
  // The eleventh field is absent from Frame40's points, so it decodes as 0.
  PointDataWrapper expected{-7, 9, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  EXPECT_EQ(frame.points[0], expected);

  // Decoding into the same frame replaces its points rather than appending, so the size is 2, not
  // 3.
  ASSERT_TRUE(decode(frame, variant("Frame8",
                                    "(points = [(nanosecsSinceFrame = 11, pointIndex = 12),"
                                    " (nanosecsSinceFrame = 13, pointIndex = 14)])")));
  ASSERT_EQ(frame.points.size(), 2u);
  EXPECT_EQ(frame.points[1], (PointDataWrapper{13, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// An empty message leaves every pointer null. The decode must overwrite the test frame's contents
// and the config set just before, ending equal to a default frame.
TEST(DecodeFrame, NullPointersReadAsDefaults) {
  HalvexFrameWrapper frame = sim::make_test_frame().value();
  frame.config.set_full_config("old");
  ASSERT_TRUE(decode(frame, variant("RawFrame", "()")));
  EXPECT_EQ(frame, HalvexFrameWrapper{});
}

TEST(DecodeFrame, ValuesOutsideTheSchema) {
  HalvexFrameWrapper frame;
  // Message type 4 fails before anything is changed.
  frame.header.frame_index = 99;
  // This failure happens before anything is written: frame_index keeps 99 though the message
  // carries 5.
  auto status = decode(frame, variant("RawFrame", "(header = (messageType = 4, frameIndex = 5))"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Enum value or union discriminant 4 was not present in the schema.");
  EXPECT_EQ(frame.header.frame_index, 99u);

  // Unknown device types read as 0.
  ASSERT_TRUE(decode(frame, variant("RawFrame", "(header = (messageType = 3, deviceType = 7, deviceNumber = 2))")));
  EXPECT_EQ(frame.header.device_type, DeviceType::Unknown);
  EXPECT_EQ(frame.header.device_id(), "?\?\?-002");
  ASSERT_TRUE(decode(frame, variant("RawFrame", "(header = (deviceType = -2))")));
  EXPECT_EQ(frame.header.device_type, DeviceType::Unknown);
  // Unlike -2, -1 is a recognised type: its prefix is SIM, and the absent deviceNumber gives 000.
  ASSERT_TRUE(decode(frame, variant("RawFrame", "(header = (deviceType = -1))")));
  EXPECT_EQ(frame.header.device_id(), "SIM-000");

  // A drop reason above 21 fails; the points before it are kept.
  status = decode(frame, variant("RawFrame",
                                 "(header = (messageType = 2, frameIndex = 8),"
                                 " points = [(x = 1, dropReason = 21), (x = 2, dropReason = 22),"
                                 " (x = 3, dropReason = 1)])"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Enum value or union discriminant 22 was not present in the schema.");
  EXPECT_EQ(frame.header.frame_index, 8u);
  ASSERT_EQ(frame.points.size(), 1u);
  EXPECT_EQ(frame.points[0].x, 1.0f);
  EXPECT_EQ(frame.points[0].drop_reason, 21);
}

TEST(DecodeFrame, VersionNibbles) {
  struct Case {
    unsigned byte3;
    VersionKind kind;
    VersionSuffix suffix;
    const char* text;
  };
  // Each case pairs one kindAndSuffix byte with the kind, suffix and verbose text the decoder must
  // derive. Bytes it does not recognise give Unknown or None rather than an error.
  const Case cases[] = {
      {0x97, VersionKind::Unknown, VersionSuffix::Legacy, "1.2.3-legacy (Unknown)"},
      {0x58, VersionKind::Unknown, VersionSuffix::None, "1.2.3 (Unknown)"},
      {0x46, VersionKind::Hdl, VersionSuffix::Deprecated, "1.2.3-deprecated (HDL)"},
      {0x15, VersionKind::Proto, VersionSuffix::Release, "1.2.3 (Proto)"},
      {0x4F, VersionKind::Hdl, VersionSuffix::None, "1.2.3 (HDL)"},
  };
  for (const Case& c : cases) {
    HalvexFrameWrapper frame;
    // fmt::format inserts the byte as a decimal number into the message text.
    ASSERT_TRUE(decode(frame, variant("RawFrame", fmt::format("(header = (apiVersion = (major = 1, minor = 2, "
                                                              "patch = 3, kindAndSuffix = {})))",
                                                              c.byte3))));
    EXPECT_EQ(frame.header.api_version.kind, c.kind) << c.byte3;
    EXPECT_EQ(frame.header.api_version.suffix, c.suffix) << c.byte3;
    EXPECT_EQ(frame.header.api_version.to_verbose_string(), c.text);
  }
}

TEST(DecodeFrame, ConfigurationMustBeUtf8) {
  HalvexFrameWrapper frame;
  // c3 bc is the UTF-8 for ü. The trailing 00 is the NUL terminator that a capnp text carries, and
  // it is not part of the decoded string.
  ASSERT_TRUE(decode(frame, variant("RawFrame", "(config = (fullConfig = 0x\"c3 bc 61 00\"))")));
  EXPECT_EQ(frame.config.full_config, "üa");

  struct Case {
    const char* data;
    const char* error;
  };
  // Each message gives the length of the bad sequence and the index where it starts. In "61 62 e2
  // 82 41 00", e2 begins at index 2 and the two bytes e2 82 are the invalid ones, because 41
  // cannot continue them.
  const Case cases[] = {
      {"61 ff 00", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"61 62 e2 82 41 00", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"61 62 e2 82 00", "incomplete utf-8 byte sequence from index 2"},
      {"e2 82", "incomplete utf-8 byte sequence from index 0"},              // no NUL: not a text at all
      {"ed a0 80 00", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
      {"c0 af 00", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {"f4 90 80 80 00", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    auto status = decode(frame, variant("RawFrame", fmt::format("(config = (fullConfig = 0x\"{}\"))", c.data)));
    ASSERT_FALSE(status) << c.data;
    // Only the unterminated case is refused before the UTF-8 check. Its wording comes from the
    // library, so it is matched by parts.
    if (std::string(c.data) == "e2 82") {
      // Refused by the message library itself; its text quotes the byte escaped.
      EXPECT_NE(status.error().message().find("not NUL-terminated"), std::string::npos) << status.error().message();
      EXPECT_NE(status.error().message().find("\\x82"), std::string::npos) << status.error().message();
    } else {
      EXPECT_EQ(status.error().message(), c.error) << c.data;
    }
  }
}

// Blocks and points not named in the text are null or zero, and must decode as default points.
TEST(DecodePointGroup, BlocksAndCounters) {
  const std::string text =
      "(header = (messageType = 1, frameIndex = 17, timestamp = (seconds = 3, nanoseconds = 4)),"
      " groupHeader = (sequenceNumber = 1000, auxiliary1 = 7, auxiliary2 = 8),"
      " block0 = (point0 = (x = 1, dropReason = 1), point7 = (x = 8, pointIndex = 5)),"
      " block3 = (point3 = (nanosecsSinceFrame = 16384, snrLinear = 2.5, dropReason = 16)))";
  PointGroupWrapper group;
  // A stale value set here must be replaced by zeros. This shows that decoding rewrites blocks
  // absent from the message instead of leaving old data.
  group.blocks[1].points[2].x = 123;  // replaced by the null block's zeros
  ASSERT_TRUE(group.update_from_buffer(variant("RawPointGroup", text)));
  EXPECT_EQ(group.header.message_type, MessageType::PointGroup);
  EXPECT_EQ(group.header.frame_index, 17u);
  EXPECT_EQ(group.header.timestamp_seconds, 3);
  EXPECT_EQ(group.header.timestamp_nanoseconds, 4);
  EXPECT_EQ(group.sequence_number, 1000u);
  EXPECT_EQ(group.auxiliary1, 7u);
  EXPECT_EQ(group.auxiliary2, 8u);
  EXPECT_EQ(group.blocks[0].points[0].x, 1.0f);
  EXPECT_EQ(group.blocks[0].points[0].drop_reason, 1);
  EXPECT_EQ(group.blocks[0].points[7].point_index, 5u);
  EXPECT_EQ(group.blocks[1].points[2], PointDataWrapper{});
  EXPECT_EQ(group.blocks[3].points[3].nanosecs_since_frame, 16384);
  EXPECT_EQ(group.blocks[3].points[3].snr_linear, 2.5f);
  EXPECT_EQ(group.blocks[3].points[3].drop_reason, 16);

  // The same message through the real schema decodes identically.
  PointGroupWrapper again;
  // The same values written with enumerant names instead of raw numbers.
  const std::string real_text =
      "(header = (messageType = pointGroup, frameIndex = 17, timestamp = (seconds = 3, nanoseconds = 4)),"
      " groupHeader = (sequenceNumber = 1000, auxiliary1 = 7, auxiliary2 = 8),"
      " block0 = (point0 = (x = 1, dropReason = success), point7 = (x = 8, pointIndex = 5)),"
      " block3 = (point3 = (nanosecsSinceFrame = 16384, snrLinear = 2.5, dropReason = spatialOutlierRejection)))";
  ASSERT_TRUE(again.update_from_buffer(test::capnp_encode("point_group.capnp", "PointGroup", real_text)));
  // memcmp compares the block arrays byte for byte, so both decodes must leave identical memory,
  // not just equal fields.
  EXPECT_EQ(std::memcmp(&again.blocks, &group.blocks, sizeof group.blocks), 0);

  // An out-of-schema drop reason inside a block fails just as it does in a frame's point list.
  auto status = group.update_from_buffer(variant("RawPointGroup", "(block2 = (point5 = (dropReason = 30)))"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Enum value or union discriminant 30 was not present in the schema.");
  status = group.update_from_buffer(variant("RawPointGroup", "(header = (messageType = 9))"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Enum value or union discriminant 9 was not present in the schema.");
}

// Two elevations times `azimuths` gives the point count; 200 yields 400. EXPECT_TRUE is used
// because ASSERT macros cannot appear in a function returning a value.
std::vector<std::uint8_t> encoded_test_frame(std::uint32_t azimuths) {
  sim::TestFrameOptions options;
  options.elevations = 2;
  options.azimuths = azimuths;
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(sim::make_test_frame(options).value().serialize_to_vector(bytes));
  return bytes;
}

TEST(DecodeBuffer, TrailingBytesIgnoredUnalignedInputAccepted) {
  const auto bytes = encoded_test_frame(200);  // two segments
  HalvexFrameWrapper expected;
  ASSERT_TRUE(expected.update_from_buffer(bytes));
  EXPECT_EQ(expected.points.size(), 400u);

  // The 1000 appended 0xFF bytes lie past the framed length, so the reader never looks at them.
  std::vector<std::uint8_t> longer = bytes;
  longer.insert(longer.end(), 1000, 0xFF);
  HalvexFrameWrapper frame;
  ASSERT_TRUE(frame.update_from_buffer(longer));
  EXPECT_EQ(frame, expected);

  // Prefix padding of 1, 3 or 5 bytes moves the message start off word alignment. The decode must
  // still match the aligned result.
  for (std::size_t offset : {1, 3, 5}) {
    std::vector<std::uint8_t> storage(offset);
    storage.insert(storage.end(), longer.begin(), longer.end());
    HalvexFrameWrapper shifted;
    ASSERT_TRUE(shifted.update_from_buffer(std::span(storage).subspan(offset)));
    EXPECT_EQ(shifted, expected);
  }
}

TEST(DecodeBuffer, EveryTruncationFailsCleanly) {
  for (std::uint32_t azimuths : {3u, 200u}) {
    const auto bytes = encoded_test_frame(azimuths);
    // Every proper prefix, from empty up to one byte short, must fail with a nonempty message. The
    // full length is left out because it decodes.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      HalvexFrameWrapper frame;
      auto status = frame.update_from_buffer(std::span(bytes).first(length));
      ASSERT_FALSE(status) << length;
      EXPECT_FALSE(status.error().message().empty());
    }
  }
}

TEST(DecodeBuffer, HostileFraming) {
  HalvexFrameWrapper frame;
  // 600 segments: beyond the reader's limit of 512.
  std::vector<std::uint8_t> many(8 + 600 * 4 + 8, 0);
  const std::uint32_t count_minus_one = 599;
  std::memcpy(many.data(), &count_minus_one, 4);
  EXPECT_FALSE(frame.update_from_buffer(many));

  // A segment that claims more words than the input has.
  EXPECT_FALSE(frame.update_from_buffer(words_to_bytes({0x0000'1000'0000'0000ULL, 0})));

  // A root pointer out of its segment.
  auto status = frame.update_from_buffer(words_to_bytes({0x0000'0001'0000'0000ULL, 0x0003'0000'0100'0000ULL}));
  EXPECT_FALSE(status);

  // Garbage of every short length.
  std::vector<std::uint8_t> garbage(64);
  // Deterministic filler wrapped to 8 bits: i = 0 gives 11, and i = 7 gives 270 - 256 = 14.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Results are ignored: the test only requires that each of the 65 lengths (0 through 64) returns
  // without crashing.
  for (std::size_t length = 0; length <= garbage.size(); ++length) {
    (void)frame.update_from_buffer(std::span(garbage).first(length));
  }
}

// Empty elements cost the sender nothing, so the declared count alone is
// held against the points a frame may hold (and the traversal limit).
TEST(DecodeBuffer, EmptyStructListsAreBoundedByThePointsAFrameMayHold) {
  // An empty error string means the case must decode.
  const struct {
    std::uint32_t count;
    const char* error;  // empty: decodes
  } cases[] = {
      {1000, ""},
      {4'194'305, "Frame declares 4194305 points, more than the 4194304 a frame may hold"},
      {8'000'000, "Frame declares 8000000 points, more than the 4194304 a frame may hold"},
      {10'000'000, "traversal limit"},
  };
  // 4194305 is one past the 4194304-point cap. At 10000000, the traversal limit fires before the
  // count check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    HalvexFrameWrapper frame;
    const Status status = frame.update_from_buffer(empty_struct_list_frame(c.count));
    // On success the frame holds count default points. On failure its points stay empty, so
    // nothing from the oversized list is kept.
    if (*c.error == '\0') {
      ASSERT_TRUE(status) << status.error().message();
      ASSERT_EQ(frame.points.size(), c.count);
      EXPECT_EQ(frame.points.back(), PointDataWrapper{});
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find(c.error), std::string::npos) << status.error().message();
    EXPECT_TRUE(frame.points.empty());
  }
}

}  // namespace
}  // namespace halvex
