// The test-frame generator: header, geometry, timing, the dropped centre.
#include "sim/test_frame.h"

#include <cmath>

#include <gtest/gtest.h>

namespace halvex {
namespace {

// Degrees to radians as a float, the value of pi/180 rounded to float precision.
constexpr float kDegToRad = 0.017453292f;

// Checks that `p` sits at distance `range` along the direction given by elevation and azimuth in
// degrees: x is cos(el)·cos(az), y is cos(el)·sin(az) and z is sin(el). EXPECT_FLOAT_EQ allows
// only a few ULPs of difference, so the generator has to compute with the same float formula.
void expect_direction(const PointDataWrapper& p, float range, float elevation_deg, float azimuth_deg) {
  const float el = elevation_deg * kDegToRad;
  const float az = azimuth_deg * kDegToRad;
  EXPECT_FLOAT_EQ(p.x, range * std::cos(el) * std::cos(az));
  EXPECT_FLOAT_EQ(p.y, range * std::cos(el) * std::sin(az));
  EXPECT_FLOAT_EQ(p.z, range * std::sin(el));
}

TEST(TestFrame, DefaultGeometryAndTiming) {
  auto result = sim::make_test_frame({.timestamp_seconds = 5, .timestamp_nanoseconds = 6, .frame_index = 7});
  ASSERT_TRUE(result);
  const HalvexFrameWrapper& frame = *result;
  EXPECT_EQ(frame.header.device_id(), "SIM-001");
  EXPECT_EQ(frame.header.message_type, MessageType::HalvexFrame);
  EXPECT_EQ(frame.header.proto_version, PROTO_VERSION);
  EXPECT_EQ(frame.header.api_version, API_VERSION);
  EXPECT_EQ(frame.header.firmware_version, HalvexVersionWrapper{});
  EXPECT_EQ(frame.header.hdl_version, HalvexVersionWrapper{});
  EXPECT_EQ(frame.header.timestamp_seconds, 5);
  EXPECT_EQ(frame.header.timestamp_nanoseconds, 6);
  EXPECT_EQ(frame.header.frame_index, 7u);
  EXPECT_TRUE(frame.config.full_config.empty());

  // The default grid has 32 elevations by 720 azimuths, so point 719 ends the first row at azimuth
  // +45 and point 23039 ends the last row at elevation +22.5.
  ASSERT_EQ(frame.points.size(), 23040u);
  expect_direction(frame.points[0], 10, -22.5f, -45.0f);
  expect_direction(frame.points[719], 10, -22.5f, 45.0f);
  expect_direction(frame.points[23039], 10, 22.5f, 45.0f);
  // Eight consecutive points share one timestamp and each group of eight is 16384 ns later than
  // the one before. The last point is in group 23039 / 8 = 2879, and 2879 × 16384 = 47169536.
  EXPECT_EQ(frame.points[0].nanosecs_since_frame, 0);
  EXPECT_EQ(frame.points[7].nanosecs_since_frame, 0);
  EXPECT_EQ(frame.points[8].nanosecs_since_frame, 16384);
  EXPECT_EQ(frame.points[23039].nanosecs_since_frame, 47169536);
  // Point 725 is row 1, column 5. The column goes in the bits from 12 up and the row in the low 12
  // bits, so 4096 rows are all that fit.
  EXPECT_EQ(frame.points[720 + 5].point_index, (5u << 12) | 1u);
  for (const auto& p : frame.points) {
    ASSERT_EQ(p.drop_reason, 1);
    ASSERT_EQ(p.snr_linear, 10.0f);
    ASSERT_EQ(p.noise_mean_estimate, 1.0f);
    ASSERT_EQ(p.radial_vel, 0.0f);
  }
}

TEST(TestFrame, SmallAndEmptyGrids) {
  // A one-by-one grid puts its single point at the lower corner (-22.5, -45) rather than at the
  // centre.
  auto one = sim::make_test_frame({.elevations = 1, .azimuths = 1, .range = 2.0f});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->points.size(), 1u);
  expect_direction(one->points[0], 2, -22.5f, -45.0f);

  // With zero elevations the point list is empty, but the header is still filled in.
  auto none = sim::make_test_frame({.frame_index = 3, .elevations = 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->points.empty());
  EXPECT_EQ(none->header.frame_index, 3u);
  EXPECT_EQ(none->header.device_id(), "SIM-001");
}

TEST(TestFrame, DropCenterMarksOnlyTheCentre) {
  auto frame = sim::make_test_frame({.drop_center = true});
  ASSERT_TRUE(frame);
  // Both ends of each span are included, so 32 rows give 31 steps over 45 degrees and 720 columns
  // give 719 steps over 90 degrees.
  const float el_step = 45.0f / 31;
  const float az_step = 90.0f / 719;
  std::size_t dropped = 0;
  for (std::uint32_t i = 0; i < 32; ++i) {
    for (std::uint32_t j = 0; j < 720; ++j) {
      const float el = static_cast<float>(i) * el_step - 22.5f;
      const float az = static_cast<float>(j) * az_step - 45.0f;
      // The centre is the inner quarter of each span: 45 / 8 = 5.625 degrees either side in
      // elevation and 90 / 8 = 11.25 in azimuth.
      const bool centre = std::fabs(el) < 5.625f && std::fabs(az) < 11.25f;
      const auto& p = frame->points[i * 720 + j];
      ASSERT_EQ(p.drop_reason, centre ? 21 : 1) << i << "," << j;
      ASSERT_EQ(p.snr_linear, centre ? 0.0f : 10.0f);
      dropped += centre;
    }
  }
  // Rows: |i·1.4516 − 22.5| < 5.625 holds for i = 12..19. Columns: |j·0.12517 − 45| < 11.25 holds
  // for j = 270..449.
  EXPECT_EQ(dropped, 8u * 180u);  // rows 12..19, columns 270..449
}

TEST(TestFrame, TooManyRows) {
  // The limit is checked on both sides: 4097 rows fail with this message and 4096 rows still
  // build.
  auto frame = sim::make_test_frame({.elevations = 4097, .azimuths = 1});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "Elevation must be less than 4096");
  EXPECT_TRUE(sim::make_test_frame({.elevations = 4096, .azimuths = 1}));
}

}  // namespace
}  // namespace halvex
