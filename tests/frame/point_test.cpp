// Pipeline point -> frame point conversion, the drop reason mapping, and
// the spherical coordinates the frame accessors report.
#include "frame/point.h"

#include <array>
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "frame/spherical.h"

namespace halvex {
namespace {

// This is the float nearest pi/2, so its cosine is a tiny nonzero value rather than exactly zero.
// That is why x is checked with a tolerance below.
constexpr float kHalfPi = 1.5707964f;

TEST(PointConversion, SphericalToCartesian) {
  // The point's angles are left at their defaults here, and the expectations below require all of
  // the range to land on x.
  Point point;
  point.range = 10;
  point.radial_vel = -2.5f;
  point.reflectance = 0.7f;
  point.snr = 33;
  point.azimuth_idx = 3;
  point.elevation_idx = 254;
  point.drop_reason = DspDropReason::Valid;

  PointDataWrapper target;
  // These fields are pre-set to nonzero values so the expectations below can show that the
  // conversion zeroes them.
  target.noise_mean_estimate = 5;  // whatever was there is overwritten
  target.min_ramp_snr = 6;
  // The third argument is copied into nanosecs_since_frame unchanged: 16384 * 7 = 114688.
  update_point_data_from_point(point, target, 16384 * 7);
  EXPECT_EQ(target.x, 10.0f);
  EXPECT_EQ(target.y, 0.0f);
  EXPECT_EQ(target.z, 0.0f);
  EXPECT_EQ(target.nanosecs_since_frame, 16384 * 7);
  EXPECT_EQ(target.point_index, 12542u);  // 3 * 4096 + 254
  EXPECT_EQ(target.radial_vel, -2.5f);
  EXPECT_EQ(target.snr_linear, 33.0f);
  EXPECT_EQ(target.calibrated_reflectance, 0.7f);
  EXPECT_EQ(target.noise_mean_estimate, 0.0f);
  EXPECT_EQ(target.min_ramp_snr, 0.0f);
  // Valid maps to frame drop reason 1.
  EXPECT_EQ(target.drop_reason, 1);

  point.azimuth = kHalfPi;
  update_point_data_from_point(point, target, 0);
  EXPECT_NEAR(target.x, 0.0f, 1e-5f);
  // Ten times the sine of the float nearest pi/2 lands within the four ulps EXPECT_FLOAT_EQ allows
  // of 10.
  EXPECT_FLOAT_EQ(target.y, 10.0f);

  point.azimuth = 0.3f;
  point.elevation = -0.2f;
  update_point_data_from_point(point, target, 0);
  // Single precision throughout: (range * cos el) * cos az.
  EXPECT_EQ(target.x, (10.0f * std::cos(-0.2f)) * std::cos(0.3f));
  // The order of the multiplications is fixed because swapping the factors can change the last
  // bit. The z value takes no azimuth factor.
  EXPECT_EQ(target.y, (10.0f * std::cos(-0.2f)) * std::sin(0.3f));
  EXPECT_EQ(target.z, 10.0f * std::sin(-0.2f));
}

TEST(PointConversion, DropReasonTable) {
  // Several pipeline reasons collapse onto 2 and onto 21, so the mapping cannot be inverted.
  const std::pair<DspDropReason, DropReason> table[] = {
      {DspDropReason::Unknown, 0},
      {DspDropReason::Valid, 1},
      {DspDropReason::InvalidPeakZeroPower, 2},
      {DspDropReason::InvalidPeakZeroNme, 4},
      {DspDropReason::InvalidPeakLowFreqBin, 2},
      {DspDropReason::InvalidPeakHighFreqBin, 2},
      {DspDropReason::InvalidInterpolation, 9},
      {DspDropReason::TimestampMismatch, 20},
      {DspDropReason::RampCountMismatch, 21},
      {DspDropReason::SwitchSettingMismatch, 21},
      {DspDropReason::BeamsteerMismatch, 21},
      {DspDropReason::LaserWaveformMismatch, 2},
      {DspDropReason::InvalidPointZeroRange, 2},
      {DspDropReason::InvalidPointNegativeRange, 2},
      {DspDropReason::InvalidPeakSnrThreshold, 14},
      {DspDropReason::AzimuthBoundsExceeded, 12},
      {DspDropReason::ElevationBoundsExceeded, 13},
      {DspDropReason::RangeBoundsExceeded, 21},
      {DspDropReason::DopplerBoundsExceeded, 21},
      {DspDropReason::SpatialOutlierRejection, 16},
  };
  // Adding a DspDropReason stops this from compiling until the table gets a row for it.
  static_assert(std::size(table) == kDspDropReasonCount);
  for (const auto& [reason, expected] : table) {
    EXPECT_EQ(to_frame_drop_reason(reason), expected) << to_string(reason);
    Point point;
    point.drop_reason = reason;
    PointDataWrapper target;
    // The per-point conversion must apply the same mapping as to_frame_drop_reason.
    update_point_data_from_point(point, target, 0);
    EXPECT_EQ(target.drop_reason, expected) << to_string(reason);
    // Only Valid counts as valid; every other reason does not, including Unknown, which maps to 0.
    EXPECT_EQ(target.valid(), reason == DspDropReason::Valid);
  }
}

TEST(PointConversion, ReasonNames) {
  EXPECT_EQ(to_string(DspDropReason::Unknown), "Unknown");
  EXPECT_EQ(to_string(DspDropReason::Valid), "Valid");
  EXPECT_EQ(to_string(DspDropReason::InvalidPeakSnrThreshold), "InvalidPeakSnrThreshold");
  EXPECT_EQ(to_string(DspDropReason::SpatialOutlierRejection), "SpatialOutlierRejection");
  EXPECT_EQ(to_string(DspDropReason::BeamsteerMismatch), "BeamsteerMismatch");
}

}  // namespace
}  // namespace halvex

namespace halvex {
namespace {

TEST(SphericalCoordinates, AxesOriginAndDegrees) {
  struct Case {
    float x, y, z;
    float range, azimuth, elevation;  // radians
  };
  const float half_pi = 1.5707964f;
  // Each row gives Cartesian input and the expected range, azimuth and elevation. The origin gives
  // all zeros, points straight up or down give plus or minus pi/2 with azimuth 0, (-4, 0, 0) gives
  // azimuth pi, and (3, 4, 12) gives range 13 with horizontal distance 5.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},
      {0, 0, -2, 2, 0, -half_pi},
      {0, 0, 3, 3, 0, half_pi},
      {1e-11f, 0, 5, 5, 0, half_pi},  // horizontal distance below 1e-10 counts as none
      {4, 0, 0, 4, 0, 0},
      {0, 4, 0, 4, half_pi, 0},
      {-4, 0, 0, 4, std::atan2(0.0f, -4.0f), 0},
      {3, 4, 12, 13, std::atan2(4.0f, 3.0f), std::atan2(12.0f, 5.0f)},
  };
  for (const Case& c : cases) {
    PointDataWrapper p;
    p.x = c.x;
    p.y = c.y;
    p.z = c.z;
    // The second argument selects degrees. With false, the angles come back in radians.
    const Spherical rad = to_spherical(p, false);
    EXPECT_FLOAT_EQ(rad.range, c.range);
    EXPECT_FLOAT_EQ(rad.azimuth, c.azimuth);
    EXPECT_FLOAT_EQ(rad.elevation, c.elevation);
    const Spherical deg = to_spherical(p, true);
    EXPECT_FLOAT_EQ(deg.range, c.range);  // never converted
    // 57.29578 is 180 / pi in float, so each angle is scaled the same way the degree output is
    // expected to be.
    EXPECT_FLOAT_EQ(deg.azimuth, c.azimuth * 57.29578f);
    EXPECT_FLOAT_EQ(deg.elevation, c.elevation * 57.29578f);
  }
  PointDataWrapper down;
  down.z = -2;
  // The radian rows only check degrees by scaling, so the exact -90 for a point straight down is
  // checked on its own.
  EXPECT_FLOAT_EQ(to_spherical(down, true).elevation, -90.0f);
}

// The converter must give exactly what the per-point conversion gives, also
// when a row's elevation or the shared azimuth changes between points (a
// remembered cosine must not outlive its angle).
TEST(PointConverter, MatchesThePerPointConversionBitForBit) {
  struct Step {
    const char* name;
    float azimuth;
    float elevation_scale;  // the row's elevation is elevation_idx * scale
  };
  // Each step changes the angles in a way a cache keyed by value could mishandle: a one-ulp
  // azimuth change, new row elevations, negative zero, and NaN, which compares unequal even to
  // itself. The last step returns to angles seen earlier.
  const Step steps[] = {
      {"first block", 0.1f, -0.0015f},
      {"same angles again", 0.1f, -0.0015f},
      {"new azimuth", 0.1000001f, -0.0015f},
      {"rows at a new elevation", 0.1000001f, -0.0016f},
      {"negative zero azimuth", -0.0f, -0.0016f},
      {"not a number", std::nanf(""), std::nanf("")},
      {"back to the first", 0.1f, -0.0015f},
  };
  // One converter serves every step, so any state it keeps carries over from step to step.
  PointConverter converter;
  for (const Step& step : steps) {
    // Row 2 comes again after 254 within the same step, revisiting an elevation already converted.
    for (std::uint8_t row : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{126}, std::uint8_t{254}, std::uint8_t{2}}) {
      Point point;
      point.range = 12.5f + row;
      point.radial_vel = -1.25f;
      point.reflectance = 0.3f;
      point.snr = 40;
      point.azimuth = step.azimuth;
      // For example, row 126 at scale -0.0015 gets elevation -0.189.
      point.elevation = static_cast<float>(row) * step.elevation_scale;
      point.azimuth_idx = 1000;
      point.elevation_idx = row;
      // Row 126 carries a non-valid reason, so the drop reason mapping is compared inside the
      // converter as well.
      point.drop_reason = row == 126 ? DspDropReason::SpatialOutlierRejection : DspDropReason::Valid;
      PointDataWrapper expected, actual;
      update_point_data_from_point(point, expected, 16384 * row);
      converter.convert(point, actual, 16384 * row);
      // Compared as bits: NaN coordinates must match too.
      const auto bits = [](const PointDataWrapper& p) {
        // Comparing bit patterns also tells -0.0f from +0.0f, which compare equal as floats. The
        // signed time is reinterpreted, not converted.
        return std::array<std::uint32_t, 11>{std::bit_cast<std::uint32_t>(p.nanosecs_since_frame),
                                             p.point_index,
                                             std::bit_cast<std::uint32_t>(p.x),
                                             std::bit_cast<std::uint32_t>(p.y),
                                             std::bit_cast<std::uint32_t>(p.z),
                                             std::bit_cast<std::uint32_t>(p.radial_vel),
                                             std::bit_cast<std::uint32_t>(p.snr_linear),
                                             std::bit_cast<std::uint32_t>(p.calibrated_reflectance),
                                             std::bit_cast<std::uint32_t>(p.noise_mean_estimate),
                                             std::bit_cast<std::uint32_t>(p.min_ramp_snr),
                                             std::uint32_t{p.drop_reason}};
      };
      // The step name and row number identify which conversion differed.
      EXPECT_EQ(bits(expected), bits(actual)) << step.name << ", row " << int{row};
    }
  }
}

}  // namespace
}  // namespace halvex
