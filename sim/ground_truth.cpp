// Look-ups and truth at other times of a simulated frame.
#include "sim/ground_truth.h"

#include "core/units.h"

namespace halvex::sim {

// Reverses the table layout: t = 49152 ns is ramp 3, so pair 1, and point_index low bits 70 are
// channel 2, giving entry 10. Negative times, rows past 255 and indices past the table give null.
const RayTruth* FrameTruth::find(const PointDataWrapper& point) const noexcept {
  if (point.nanosecs_since_frame < 0) return nullptr;
  const std::uint64_t ramp = static_cast<std::uint64_t>(point.nanosecs_since_frame) / kRampPeriodNs;
  const std::uint32_t elevation_idx = point.point_index & 0xfff;
  const std::size_t index = (ramp / 2) * 8 + elevation_idx / 32;
  if (index >= rays.size() || elevation_idx > 255) return nullptr;
  return &rays[index];
}

SensorPose FrameTruth::sensor_at(std::int64_t at_ns) const noexcept {
  // A route's pose costs a pass over its segments; the reference pose is kept.
  if (at_ns == reference_time_ns) return sensor;
  return mounted(vehicle_at(at_ns), mount);
}

SensorPose FrameTruth::vehicle_at(std::int64_t at_ns) const noexcept {
  if (at_ns == reference_time_ns) return vehicle;
  // Drive time counts from time_ns, not from the reference time: at_ns = time_ns + 500000000 asks
  // the motion for drive_time_s + 0.5.
  return pose_at(motion, drive_time_s + static_cast<double>(at_ns - time_ns) * 1e-9);
}

Vec3 FrameTruth::position_at(const RayTruth& ray, std::int64_t at_ns) const noexcept {
  // The surface point moves in a straight line at its world velocity from the ray's own time, then
  // goes into the sensor's axes at at_ns.
  const Vec3 world = ray.world_position + ray.world_velocity * (static_cast<double>(at_ns - ray.time_ns) * 1e-9);
  return sensor_at(at_ns).to_sensor(world);
}

std::size_t FrameTruth::hits() const noexcept {
  std::size_t n = 0;
  for (const RayTruth& ray : rays) n += ray.hit ? 1 : 0;
  return n;
}

std::size_t FrameTruth::moving_hits() const noexcept {
  std::size_t n = 0;
  for (const RayTruth& ray : rays) n += ray.hit && ray.moving ? 1 : 0;
  return n;
}

}  // namespace halvex::sim
