// The pipeline's compact point record, its drop reasons, and the conversion
// of a point into the frame's PointDataWrapper.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "frame/wrappers.h"

namespace halvex {

enum class DspDropReason : std::uint8_t {
  Unknown = 0,
  Valid = 1,
  InvalidPeakZeroPower = 2,
  InvalidPeakZeroNme = 3,
  InvalidPeakLowFreqBin = 4,
  InvalidPeakHighFreqBin = 5,
  InvalidInterpolation = 6,
  TimestampMismatch = 7,
  RampCountMismatch = 8,
  SwitchSettingMismatch = 9,
  BeamsteerMismatch = 10,
  LaserWaveformMismatch = 11,
  InvalidPointZeroRange = 12,
  InvalidPointNegativeRange = 13,
  InvalidPeakSnrThreshold = 14,
  AzimuthBoundsExceeded = 15,
  ElevationBoundsExceeded = 16,
  RangeBoundsExceeded = 17,
  DopplerBoundsExceeded = 18,
  SpatialOutlierRejection = 19,
};
inline constexpr int kDspDropReasonCount = 20;

// The reason's name as printed in log lines, e.g. "InvalidPeakSnrThreshold".
std::string_view to_string(DspDropReason reason) noexcept;

// The frame's DropReason value for an internal reason (a fixed table).
DropReason to_frame_drop_reason(DspDropReason reason) noexcept;

struct Point {
  float range = 0;        // metres
  float radial_vel = 0;   // m/s, after velocity correction
  float azimuth = 0;      // radians
  float elevation = 0;    // radians, positive up
  float reflectance = 0;  // calibrated
  float snr = 0;          // linear
  std::uint16_t azimuth_idx = 0;
  std::uint8_t elevation_idx = 0;
  DspDropReason drop_reason = DspDropReason::Unknown;

  bool valid() const noexcept { return drop_reason == DspDropReason::Valid; }
};

// Overwrites every field of `target` from `point` (float32 arithmetic).
void update_point_data_from_point(const Point& point, PointDataWrapper& target, std::int32_t nanosecs_since_frame);

// The same conversion for a stream of points, remembering the cosine and
// sine of the angles it has seen: a ramp pair's eight points share one
// azimuth, and a frame's points repeat one elevation per row, so the
// trigonometry runs once per new angle instead of four times per point.
// The results are bit for bit those of update_point_data_from_point.
class PointConverter {
 public:
  void convert(const Point& point, PointDataWrapper& target, std::int32_t nanosecs_since_frame) noexcept;

 private:
  struct Angle {
    std::uint32_t bits = 0;  // the angle the cosine and sine belong to
    bool known = false;
    float cos = 0;
    float sin = 0;
  };
  static const Angle& lookup(Angle& cached, float angle) noexcept;

  Angle azimuth_;
  std::array<Angle, 256> elevation_by_row_{};  // by elevation_idx: a row keeps its angle
};

}  // namespace halvex
