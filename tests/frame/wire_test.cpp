// Wire compatibility with the reference Cap'n Proto tool: frames encoded by
// `capnp encode` from their text form must equal ours byte for byte, and
// `capnp decode` must read our output back to the same values.
#include <gtest/gtest.h>

#include "capnp_tool.h"
#include "frame_text.h"
#include "sim/test_frame.h"

namespace halvex {
namespace {

using test::capnp_decode;
using test::capnp_encode;

std::vector<std::uint8_t> ours(const HalvexFrameWrapper& frame) {
  std::vector<std::uint8_t> bytes;
  auto status = frame.serialize_to_vector(bytes);
  EXPECT_TRUE(status) << status.error().message();
  return bytes;
}

HalvexFrameWrapper small_frame(std::uint32_t rows, std::uint32_t columns) {
  sim::TestFrameOptions options;
  options.elevations = rows;
  options.azimuths = columns;
  options.timestamp_seconds = 1'700'000'000;
  options.timestamp_nanoseconds = 123'456'789;
  options.frame_index = 42;
  options.drop_center = true;
  auto frame = sim::make_test_frame(options);
  EXPECT_TRUE(frame);
  return std::move(frame).value();
}

TEST(WireCompatibility, DefaultFrameMatchesReferenceEncoding) {
  const HalvexFrameWrapper frame;
  // The builder writes every header struct, an empty text and no point list.
  const auto reference = capnp_encode(
      "halvex_frame.capnp", "HalvexFrame",
      "(header = (timestamp = (), protoVersion = (), apiVersion = (), firmwareVersion = (), hdlVersion = ()),"
      " config = (fullConfig = \"\"))");
  EXPECT_EQ(ours(frame), reference);

  const std::string text = capnp_decode("halvex_frame.capnp", "HalvexFrame", ours(frame));
  EXPECT_NE(text.find("config = (fullConfig = \"\")"), std::string::npos) << text;
  EXPECT_EQ(text.find("points"), std::string::npos) << text;
}

TEST(WireCompatibility, FramesMatchReferenceEncoding) {
  struct Case {
    std::uint32_t rows, columns;
    std::string config;
  };
  // One segment (points fit the first 1024 words), the boundary around it,
  // and two segments (the point list in a segment of its own).
  const Case cases[] = {{1, 1, ""},    {2, 3, "mode = \"fast\"\nü"}, {3, 55, ""}, {1, 167, ""}, {1, 168, ""},
                        {1, 170, "x"}, {4, 75, "sensor: peltra"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} config {:?}", c.rows, c.columns, c.config));
    HalvexFrameWrapper frame = small_frame(c.rows, c.columns);
    frame.config.set_full_config(c.config);
    frame.points.back().calibrated_reflectance = 0.25f;
    frame.points.front().min_ramp_snr = -3.5f;
    frame.points.front().radial_vel = 1e-7f;
    // The tool writes one segment unless told to grow by 1024 words, which
    // gives the same two-segment layout as the default builder here.
    const auto reference =
        capnp_encode("halvex_frame.capnp", "HalvexFrame", test::frame_text(frame), "--segment-size=1024");
    EXPECT_EQ(ours(frame), reference);
  }
}

TEST(WireCompatibility, ReferenceDecoderReadsOurFrame) {
  HalvexFrameWrapper frame = small_frame(2, 4);
  frame.header.firmware_version = {VersionKind::Firmware, VersionSuffix::Rc, 3, 1, 4};
  const auto bytes = ours(frame);
  const std::string text = capnp_decode("halvex_frame.capnp", "HalvexFrame", bytes);
  for (const char* expected :
       {"messageType = halvexFrame", "deviceType = -1", "frameIndex = 42", "deviceNumber = 1",
        "timestamp = (seconds = 1700000000, nanoseconds = 123456789)",
        "protoVersion = (major = 0, minor = 2, patch = 2, kindAndSuffix = 21)",
        "apiVersion = (major = 0, minor = 7, patch = 1, kindAndSuffix = 37)",
        "firmwareVersion = (major = 3, minor = 1, patch = 4, kindAndSuffix = 52)",
        "hdlVersion = (major = 0, minor = 0, patch = 0, kindAndSuffix = 0)", "dropReason = success"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Re-encoding the reference decoder's text gives our bytes back.
  EXPECT_EQ(capnp_encode("halvex_frame.capnp", "HalvexFrame", text, "--segment-size=1024"), bytes);
}

TEST(WireCompatibility, LargeFrameRoundTripsThroughReferenceTool) {
  const HalvexFrameWrapper frame = small_frame(8, 90);  // 720 points, two segments
  const auto bytes = ours(frame);
  const std::string text = capnp_decode("halvex_frame.capnp", "HalvexFrame", bytes);
  EXPECT_EQ(capnp_encode("halvex_frame.capnp", "HalvexFrame", text, "--segment-size=1024"), bytes);
}

TEST(WireCompatibility, ProtoVersionBytes) {
  HalvexFrameWrapper frame;
  frame.header.proto_version = PROTO_VERSION;
  frame.header.api_version = API_VERSION;
  const auto bytes = ours(frame);
  // Segment table (8) + root pointer (8) + frame struct (24) + header (56)
  // + timestamp (16): the proto version comes next, then the API version.
  const std::vector<std::uint8_t> proto(bytes.begin() + 112, bytes.begin() + 120);
  const std::vector<std::uint8_t> api(bytes.begin() + 120, bytes.begin() + 128);
  EXPECT_EQ(proto, (std::vector<std::uint8_t>{0x00, 0x02, 0x02, 0x15, 0, 0, 0, 0}));
  EXPECT_EQ(api, (std::vector<std::uint8_t>{0x00, 0x07, 0x01, 0x25, 0, 0, 0, 0}));
  const std::string text = capnp_decode("halvex_frame.capnp", "HalvexFrame", bytes);
  EXPECT_NE(text.find("protoVersion = (major = 0, minor = 2, patch = 2, kindAndSuffix = 21)"), std::string::npos);
}

}  // namespace
}  // namespace halvex
