// The test-frame generator.
#include "sim/test_frame.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/units.h"
#include "sim/scene.h"

namespace halvex::sim {

namespace {

// The full fields of view, centred on zero: rows run from -22.5 to 22.5 degrees, columns from -45
// to 45.
constexpr float kElevationFovDeg = 45.0f;
constexpr float kAzimuthFovDeg = 90.0f;
// The dropped centre covers this fraction of each field of view, half of it on each side of zero.
constexpr float kCenterFraction = 0.25f;
// At most 4096 rows, so row indices 0 to 4095 fit the 12 bits of point_index.
constexpr std::uint32_t kMaxRows = 4096;
constexpr DropReason kOtherReason = 21;

}  // namespace

// Every frame gets the same type, device and version fields; only the timestamp and the index
// vary.
HalvexHeaderWrapper make_test_header(std::int64_t seconds, std::int32_t nanoseconds, std::uint32_t frame_index) {
  HalvexHeaderWrapper header;
  header.timestamp_seconds = seconds;
  header.timestamp_nanoseconds = nanoseconds;
  header.frame_index = frame_index;
  header.message_type = MessageType::HalvexFrame;
  header.device_type = DeviceType::Simulated;
  header.device_number = 1;
  header.proto_version = PROTO_VERSION;
  header.api_version = API_VERSION;
  return header;
}

Result<HalvexFrameWrapper> make_test_frame(const TestFrameOptions& options) {
  // Row indices are 12-bit in point_index; refuse before building anything.
  if (options.elevations > kMaxRows) return Error("Elevation must be less than 4096");

  HalvexFrameWrapper frame;
  frame.header = make_test_header(options.timestamp_seconds, options.timestamp_nanoseconds, options.frame_index);

  const std::uint32_t rows = options.elevations;
  const std::uint32_t columns = options.azimuths;
  // The divisor is at least 1, so a single row or column does not divide by zero and sits at the
  // field's low edge; with 32 rows the step is 45 / 31, about 1.45 degrees.
  const float elevation_step = kElevationFovDeg / static_cast<float>(std::max<std::uint32_t>(rows, 2) - 1);
  const float azimuth_step = kAzimuthFovDeg / static_cast<float>(std::max<std::uint32_t>(columns, 2) - 1);
  const float center_elevation = kElevationFovDeg * kCenterFraction * 0.5f;  // 5.625 degrees
  const float center_azimuth = kAzimuthFovDeg * kCenterFraction * 0.5f;      // 11.25 degrees

  const Scene scene = Scene::shell(options.range);
  frame.points.reserve(static_cast<std::size_t>(rows) * columns);
  // Counts points over the whole frame, not per row, so the timing below runs on across rows.
  std::int64_t k = 0;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const float elevation_deg = static_cast<float>(i) * elevation_step - kElevationFovDeg / 2;
    const float elevation = elevation_deg * kDegToRad;
    const float cos_elevation = std::cos(elevation);
    for (std::uint32_t j = 0; j < columns; ++j, ++k) {
      const float azimuth_deg = static_cast<float>(j) * azimuth_step - kAzimuthFovDeg / 2;
      const float azimuth = azimuth_deg * kDegToRad;
      // A shell scene traced at time 0; a ray that misses gives range 0, and its point lands at
      // the origin.
      const std::optional<Hit> hit = scene.trace(azimuth, elevation, 0.0);
      const float range = hit ? static_cast<float>(hit->range) : 0.0f;
      PointDataWrapper p;
      p.x = range * cos_elevation * std::cos(azimuth);
      p.y = range * cos_elevation * std::sin(azimuth);
      p.z = range * std::sin(elevation);
      // Azimuth indices above 65535 wrap to 16 bits; rows are below 4096.
      (void)p.set_point_index_components(static_cast<std::uint16_t>(j), static_cast<std::uint16_t>(i));
      // Eight consecutive points share one ramp: k from 0 to 7 gives 0 ns, and k from 8 to 15
      // gives 16,384 ns.
      p.nanosecs_since_frame = static_cast<std::int32_t>(kRampPeriodNs * (k / 8));
      p.snr_linear = 10.0f;
      p.noise_mean_estimate = 1.0f;
      p.drop_reason = kDropReasonSuccess;
      // The strict comparisons leave points exactly on the region's edge valid; a dropped point
      // also gets SNR 0.
      if (options.drop_center && std::fabs(elevation_deg) < center_elevation &&
          std::fabs(azimuth_deg) < center_azimuth) {
        p.drop_reason = kOtherReason;
        p.snr_linear = 0.0f;
      }
      frame.points.push_back(p);
    }
  }
  return frame;
}

}  // namespace halvex::sim
