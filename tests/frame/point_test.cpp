// Pipeline point -> frame point conversion and the drop reason mapping.
#include <gtest/gtest.h>

#include <cmath>

#include "frame/point.h"

namespace halvex {
namespace {

constexpr float kHalfPi = 1.5707964f;

TEST(PointConversion, SphericalToCartesian) {
  Point point;
  point.range = 10;
  point.radial_vel = -2.5f;
  point.reflectance = 0.7f;
  point.snr = 33;
  point.azimuth_idx = 3;
  point.elevation_idx = 254;
  point.drop_reason = DspDropReason::Valid;

  PointDataWrapper target;
  target.noise_mean_estimate = 5;  // whatever was there is overwritten
  target.min_ramp_snr = 6;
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
  EXPECT_EQ(target.drop_reason, 1);

  point.azimuth = kHalfPi;
  update_point_data_from_point(point, target, 0);
  EXPECT_NEAR(target.x, 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(target.y, 10.0f);

  point.azimuth = 0.3f;
  point.elevation = -0.2f;
  update_point_data_from_point(point, target, 0);
  // Single precision throughout: (range * cos el) * cos az.
  EXPECT_EQ(target.x, (10.0f * std::cos(-0.2f)) * std::cos(0.3f));
  EXPECT_EQ(target.y, (10.0f * std::cos(-0.2f)) * std::sin(0.3f));
  EXPECT_EQ(target.z, 10.0f * std::sin(-0.2f));
}

TEST(PointConversion, DropReasonTable) {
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
  static_assert(std::size(table) == kDspDropReasonCount);
  for (const auto& [reason, expected] : table) {
    EXPECT_EQ(to_frame_drop_reason(reason), expected) << to_string(reason);
    Point point;
    point.drop_reason = reason;
    PointDataWrapper target;
    update_point_data_from_point(point, target, 0);
    EXPECT_EQ(target.drop_reason, expected) << to_string(reason);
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
