// Names of the pipeline's drop reasons, their frame values, and the
// conversion of a pipeline point into a frame point.
#include "frame/point.h"

#include <array>
#include <bit>
#include <cmath>

namespace halvex {

namespace {

// The table is indexed by the enum's numeric value, so its entries must stay in enum order.
// Several internal reasons share one frame value, such as 2 and 21.
struct ReasonInfo {
  std::string_view name;
  DropReason frame_value;
};

// Indexed by DspDropReason.
constexpr std::array<ReasonInfo, kDspDropReasonCount> kReasons{{
    {"Unknown", 0},
    {"Valid", 1},
    {"InvalidPeakZeroPower", 2},
    {"InvalidPeakZeroNme", 4},
    {"InvalidPeakLowFreqBin", 2},
    {"InvalidPeakHighFreqBin", 2},
    {"InvalidInterpolation", 9},
    {"TimestampMismatch", 20},
    {"RampCountMismatch", 21},
    {"SwitchSettingMismatch", 21},
    {"BeamsteerMismatch", 21},
    {"LaserWaveformMismatch", 2},
    {"InvalidPointZeroRange", 2},
    {"InvalidPointNegativeRange", 2},
    {"InvalidPeakSnrThreshold", 14},
    {"AzimuthBoundsExceeded", 12},
    {"ElevationBoundsExceeded", 13},
    {"RangeBoundsExceeded", 21},
    {"DopplerBoundsExceeded", 21},
    {"SpatialOutlierRejection", 16},
}};

}  // namespace

// An out-of-range value, such as a byte cast to the enum, gives "Unknown" and never reads past the
// table.
std::string_view to_string(DspDropReason reason) noexcept {
  const auto index = static_cast<std::size_t>(reason);
  return index < kReasons.size() ? kReasons[index].name : "Unknown";
}

DropReason to_frame_drop_reason(DspDropReason reason) noexcept {
  const auto index = static_cast<std::size_t>(reason);
  return index < kReasons.size() ? kReasons[index].frame_value : DropReason{0};
}

namespace {

void write_point(const Point& point, PointDataWrapper& target, std::int32_t nanosecs_since_frame, float cos_elevation,
                 float sin_elevation, float cos_azimuth, float sin_azimuth) noexcept {
  // This converts spherical to Cartesian coordinates. For range 10, elevation 0 and azimuth 0, x
  // is 10 and both y and z are 0.
  const float horizontal = point.range * cos_elevation;

  target.nanosecs_since_frame = nanosecs_since_frame;
  // point_index as set_point_index_components packs it; elevation_idx is at
  // most 255, always below its 4096 limit, so the check is not needed here.
  target.point_index = (static_cast<std::uint32_t>(point.azimuth_idx) << 12) | point.elevation_idx;
  target.x = horizontal * cos_azimuth;
  target.y = horizontal * sin_azimuth;
  target.z = point.range * sin_elevation;
  target.radial_vel = point.radial_vel;
  target.snr_linear = point.snr;
  target.calibrated_reflectance = point.reflectance;
  // Point has no source for these two fields. Zeroing them means a reused target keeps nothing
  // from its earlier point.
  target.noise_mean_estimate = 0;
  target.min_ramp_snr = 0;
  target.drop_reason = to_frame_drop_reason(point.drop_reason);
}

}  // namespace

void update_point_data_from_point(const Point& point, PointDataWrapper& target, std::int32_t nanosecs_since_frame) {
  write_point(point, target, nanosecs_since_frame, std::cos(point.elevation), std::sin(point.elevation),
              std::cos(point.azimuth), std::sin(point.azimuth));
}

const PointConverter::Angle& PointConverter::lookup(Angle& cached, float angle) noexcept {
  // Comparing bit patterns lets a NaN angle hit the cache, where NaN != NaN would miss every time.
  // It also keeps +0 and -0 apart, whose sines differ in sign.
  const auto bits = std::bit_cast<std::uint32_t>(angle);
  // known is needed because the default bits are those of +0.0f, whose cached cosine would
  // otherwise read as 0.
  if (!cached.known || cached.bits != bits) {
    cached.bits = bits;
    cached.known = true;
    cached.cos = std::cos(angle);
    cached.sin = std::sin(angle);
  }
  return cached;
}

void PointConverter::convert(const Point& point, PointDataWrapper& target, std::int32_t nanosecs_since_frame) noexcept {
  // elevation_idx is a uint8_t, so it always falls within the 256 row slots. Azimuth has one slot,
  // which is recomputed whenever the angle changes between points.
  const Angle& elevation = lookup(elevation_by_row_[point.elevation_idx], point.elevation);
  const Angle& azimuth = lookup(azimuth_, point.azimuth);
  write_point(point, target, nanosecs_since_frame, elevation.cos, elevation.sin, azimuth.cos, azimuth.sin);
}

}  // namespace halvex
