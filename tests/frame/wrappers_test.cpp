// Frame records: texts, point index packing, the summary, and encoding into
// caller buffers (exact length, too short, unaligned, layouts that leave the
// in-place route).
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "frame/proto.h"
#include "sim/test_frame.h"
#include "stdout_capture.h"

namespace halvex {
namespace {

TEST(VersionText, SuffixesAndKinds) {
  struct Case {
    HalvexVersionWrapper version;
    const char* text;
    const char* verbose;
  };
  // The short text is major.minor.patch with a "-suffix" appended. Release and None add no suffix.
  // The verbose form appends the kind name in parentheses.
  const Case cases[] = {
      {PROTO_VERSION, "0.2.2", "0.2.2 (Proto)"},
      {API_VERSION, "0.7.1", "0.7.1 (API)"},
      {{VersionKind::Proto, VersionSuffix::Release, 1, 2, 3}, "1.2.3", "1.2.3 (Proto)"},
      {{VersionKind::Proto, VersionSuffix::Deprecated, 1, 2, 3}, "1.2.3-deprecated", "1.2.3-deprecated (Proto)"},
      {{VersionKind::Unknown, VersionSuffix::None, 0, 0, 0}, "0.0.0", "0.0.0 (Unknown)"},
      {{VersionKind::Firmware, VersionSuffix::Dev, 10, 0, 255}, "10.0.255-dev", "10.0.255-dev (Firmware)"},
      {{VersionKind::Hdl, VersionSuffix::Alpha, 1, 0, 0}, "1.0.0-alpha", "1.0.0-alpha (HDL)"},
      {{VersionKind::Api, VersionSuffix::Beta, 1, 0, 0}, "1.0.0-beta", "1.0.0-beta (API)"},
      {{VersionKind::Api, VersionSuffix::Rc, 1, 0, 0}, "1.0.0-rc", "1.0.0-rc (API)"},
      {{VersionKind::Unknown, VersionSuffix::Legacy, 0, 9, 1}, "0.9.1-legacy", "0.9.1-legacy (Unknown)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.version.to_string(), c.text);
    EXPECT_EQ(c.version.to_verbose_string(), c.verbose);
  }
}

TEST(DeviceId, CodeAndZeroPaddedNumber) {
  struct Case {
    DeviceType type;
    std::uint16_t number;
    const char* id;
  };
  const Case cases[] = {{DeviceType::Simulated, 1, "SIM-001"},
                        {DeviceType::Plt, 0, "PLT-000"},
                        {DeviceType::Unknown, 12345, "?\?\?-12345"},
                        {DeviceType::Ksv, 999, "KSV-999"},
                        {DeviceType::Rwn, 1000, "RWN-1000"}};
  for (const Case& c : cases) {
    HalvexHeaderWrapper header;
    header.device_type = c.type;
    header.device_number = c.number;
    EXPECT_EQ(header.device_id(), c.id);
  }
}

TEST(PointIndex, PacksAzimuthAboveElevation) {
  PointDataWrapper point;
  // The azimuth sits above a 12-bit elevation: 3 * 4096 + 4095 = 16383.
  ASSERT_TRUE(point.set_point_index_components(3, 4095));
  EXPECT_EQ(point.point_index, 16383u);
  // 65535 is the largest azimuth, and shifting it by 12 still fits in 32 bits.
  ASSERT_TRUE(point.set_point_index_components(65535, 0));
  EXPECT_EQ(point.point_index, 65535u << 12);

  // The index is pre-set so the test can tell that a rejected call wrote nothing.
  point.point_index = 77;
  auto status = point.set_point_index_components(1, 4096);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Elevation must be less than 4096");
  EXPECT_EQ(point.point_index, 77u);  // unchanged
}

TEST(PrintInfo, SummaryLines) {
  sim::TestFrameOptions options;
  options.elevations = 1;
  options.azimuths = 2;
  options.timestamp_seconds = 5;
  options.timestamp_nanoseconds = 42;
  options.frame_index = 7;
  HalvexFrameWrapper frame = sim::make_test_frame(options).value();
  // The float nearest -1.235 lies slightly beyond it in magnitude, so two decimals print -1.24.
  frame.points[1].radial_vel = -1.235f;
  // print_info writes to standard output, so the output is captured through file descriptor 1 to
  // compare as text.
  const std::string text = test::capture_stdout([&] { frame.print_info(); });
  EXPECT_EQ(text,
            "Frame 7:\n"
            "  Device: SIM-001\n"
            "  Points: 2\n"
            "  Timestamp: 5.000000042\n"
            "  Proto version: 0.2.2 (Proto)\n"
            "  API version: 0.7.1 (API)\n"
            "  Firmware version: 0.0.0 (Unknown)\n"
            "  HDL version: 0.0.0 (Unknown)\n"
            "  Sample points:\n"
            "    Point 0: 0 (6.533, -6.533, -3.827), SNR: 10.00, Radial vel: 0.00\n"
            "    Point 1: 0 (6.533, 6.533, -3.827), SNR: 10.00, Radial vel: -1.24\n");

  // An empty frame still prints eight summary lines plus the "Sample points:" heading, which makes
  // 9 lines. A 100-point frame adds only 5, so at most five sample points are listed.
  auto count_lines = [](const HalvexFrameWrapper& f) {
    const std::string out = test::capture_stdout([&] { f.print_info(); });
    return std::count(out.begin(), out.end(), '\n');
  };
  EXPECT_EQ(count_lines(HalvexFrameWrapper{}), 9);
  options.azimuths = 100;
  EXPECT_EQ(count_lines(sim::make_test_frame(options).value()), 9 + 5);
}

// What capnp's default builder and framing give for the frame.
std::vector<std::uint8_t> reference_bytes(const HalvexFrameWrapper& frame) {
  // MallocMessageBuilder with its default first segment of 1024 words decides where the message
  // splits into segments.
  capnp::MallocMessageBuilder builder;
  EXPECT_TRUE(to_proto_builder(frame, builder.initRoot<schema::HalvexFrame>()));
  // messageToFlatArray writes the segment table followed by every segment, the same framing the
  // wrapper must produce.
  auto words = capnp::messageToFlatArray(builder);
  auto bytes = words.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The frame has one row of n points and a config text of config_length copies of 'c'.
HalvexFrameWrapper frame_with(std::size_t n, std::size_t config_length) {
  sim::TestFrameOptions options;
  options.elevations = 1;
  options.azimuths = static_cast<std::uint32_t>(n);
  HalvexFrameWrapper frame = sim::make_test_frame(options).value();
  frame.config.set_full_config(std::string(config_length, 'c'));
  return frame;
}

TEST(Serialize, SameBytesAsDefaultBuilderForEveryLayout) {
  // Point counts across the one/two segment boundary, and configuration
  // texts up to and beyond the first segment (which leave the in-place route).
  for (std::size_t config_length : {0, 7, 8, 100, 7000, 8100, 20000}) {
    // The counts 165 to 170 straddle the point where the list no longer fits the first segment.
    // 1000 and 5000 sit well past it.
    for (std::size_t n : {0, 1, 2, 100, 160, 165, 166, 167, 168, 169, 170, 200, 1000, 5000}) {
      SCOPED_TRACE(fmt::format("{} points, {} config bytes", n, config_length));
      const HalvexFrameWrapper frame = frame_with(n, config_length);
      const auto expected = reference_bytes(frame);
      // serialized_size must predict the exact length before anything is written.
      EXPECT_EQ(frame.serialized_size(), expected.size());

      // The 16 extra bytes are filled with 0xAB so any write past the message shows up.
      std::vector<std::uint8_t> buffer(expected.size() + 16, 0xAB);
      auto written = frame.serialize_to_buffer(buffer);
      ASSERT_TRUE(written) << written.error().message();
      // The returned count is the message length, not the buffer length.
      ASSERT_EQ(*written, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
      // Bytes after the message are left untouched.
      EXPECT_TRUE(std::all_of(buffer.begin() + expected.size(), buffer.end(), [](auto b) { return b == 0xAB; }));
    }
  }
}

TEST(Serialize, ExactBufferFitsOneByteShortFails) {
  for (std::size_t n : {0, 3, 400}) {
    const HalvexFrameWrapper frame = frame_with(n, 10);
    const std::size_t size = frame.serialized_size();
    std::vector<std::uint8_t> buffer(size);
    auto written = frame.serialize_to_buffer(buffer);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, size);
    // One byte short must fail as a whole, with the message checked, rather than write a truncated
    // frame.
    auto failed = frame.serialize_to_buffer(std::span(buffer).first(size - 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Buffer too small");
    // An empty span fails as well, even for a frame with no points.
    EXPECT_FALSE(frame.serialize_to_buffer({}));
  }
}

TEST(Serialize, UnalignedBufferGetsTheSameBytes) {
  const HalvexFrameWrapper frame = frame_with(300, 5);
  std::vector<std::uint8_t> aligned;
  ASSERT_TRUE(frame.serialize_to_vector(aligned));
  std::vector<std::uint8_t> storage(aligned.size() + 3);
  // An offset of 3 moves the start off any 8-byte word boundary, yet the bytes must equal the
  // aligned output.
  auto written = frame.serialize_to_buffer(std::span(storage).subspan(3));
  ASSERT_TRUE(written);
  EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), storage.begin() + 3));
}

TEST(Serialize, RoundTripKeepsEveryField) {
  HalvexFrameWrapper frame = frame_with(500, 0);
  frame.config.set_full_config("{\"mode\": \"Überwachung\"}");
  frame.header.firmware_version = {VersionKind::Firmware, VersionSuffix::Beta, 1, 2, 3};
  frame.header.hdl_version = {VersionKind::Hdl, VersionSuffix::Legacy, 4, 5, 6};
  // Negative seconds and nanoseconds must survive the round trip, so these fields are carried as
  // signed values.
  frame.header.timestamp_seconds = -5;
  frame.header.timestamp_nanoseconds = -1;
  frame.header.message_type = MessageType::Heartbeat;
  frame.header.device_type = DeviceType::Rwn;
  // 65535 is the largest device number that fits in 16 bits.
  frame.header.device_number = 65535;
  for (std::size_t i = 0; i < frame.points.size(); ++i) {
    auto& p = frame.points[i];
    // Negative offsets check that the point time stays signed.
    p.nanosecs_since_frame = -static_cast<std::int32_t>(i);
    p.radial_vel = static_cast<float>(i) * 0.5f;
    p.calibrated_reflectance = 0.1f;
    p.min_ramp_snr = 3;
    // i % 22 cycles through every drop reason value from 0 to 21.
    p.drop_reason = static_cast<DropReason>(i % 22);
  }
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(frame.serialize_to_vector(bytes));
  HalvexFrameWrapper decoded;
  decoded.points.resize(3);  // replaced, not appended to
  ASSERT_TRUE(decoded.update_from_buffer(bytes));
  // Equality covers the header, the config and every point, so any field lost in encoding fails
  // here.
  EXPECT_EQ(decoded, frame);

  // Decoding an empty frame into the same record replaces everything.
  ASSERT_TRUE(HalvexFrameWrapper{}.serialize_to_vector(bytes));
  // The record still holds 500 points and a non-default header from the previous decode, so
  // equality with a default frame shows that none of it remains.
  ASSERT_TRUE(decoded.update_from_buffer(bytes));
  EXPECT_EQ(decoded, HalvexFrameWrapper{});
}

}  // namespace
}  // namespace halvex
