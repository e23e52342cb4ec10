// Synthetic frames without a sensor: a Scene::shell scanned on a regular
// grid, so a curved wall of points all at the same range from the origin,
// with per-point timing like the sensor's (16384 ns per 8 points).
#pragma once

#include <cstdint>

#include "core/error.h"
#include "frame/wrappers.h"

namespace halvex::sim {

struct TestFrameOptions {
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanoseconds = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t elevations = 32;  // rows, at most 4096
  std::uint32_t azimuths = 720;   // points per row
  float range = 10.0f;            // wall distance, metres (none: the points sit at the origin)
  bool drop_center = false;       // mark the centre region invalid (drop reason 21)
};

// Rows span -22.5..22.5 degrees of elevation, columns -45..45 degrees of
// azimuth; the lowest row comes first. Fails with "Elevation must be less
// than 4096" when more than 4096 rows are asked for.
Result<HalvexFrameWrapper> make_test_frame(const TestFrameOptions& options = {});

// The header every test frame carries: "SIM-001", message type HalvexFrame,
// library proto and API versions.
HalvexHeaderWrapper make_test_header(std::int64_t seconds, std::int32_t nanoseconds, std::uint32_t frame_index);

}  // namespace halvex::sim
