// What really happened in a simulated frame, for scoring what is estimated
// from it: the sensor's motion and, for every ray of the scan, what the ray
// hit. Times are on the frames' clock (ns since the epoch, as the frame
// header's timestamp and the points' nanosecs_since_frame make them).
//
// Every ray of a frame has one entry, at (ramp_count / 2) * 8 + channel: the
// point of a frame with nanosecs_since_frame t and point_index p is the ray
// of ramp t / 16384 and channel (p & 0xfff) / 32; FrameTruth::find looks it up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/wrappers.h"
#include "sim/scene.h"
#include "sim/sensor_motion.h"

namespace halvex::sim {

struct RayTruth {
  bool hit = false;    // a surface within reach whose point the sensor can measure
  bool noise = false;  // a false detection took the ray's place
  bool moving = false;
  int object = -1;  // the moving object hit (Scene::object_velocity), -1 the static world
  // The point_index the ray's point has in a frame (azimuth column << 12 | elevation row).
  std::uint32_t point_index = 0;
  // The ray's time (ns since the epoch) and direction, sensor axes at that time.
  std::int64_t time_ns = 0;
  Vec3 direction;
  // The noise-free point, sensor axes at its own time.
  Vec3 position;
  // Where that surface point is at the frame's reference time, in the
  // sensor's axes at that time: what a perfect correction of the frame for
  // the sensor's motion gives for a static point. A moving object's point
  // has moved on with the object.
  Vec3 reference_position;
  // The point's radial velocity without noise (negative approaching), and
  // the share of it due to the object's own motion, d . u (u its velocity
  // over ground): zero for the static world, near zero for an object
  // crossing the ray at right angles (Doppler-blind).
  double radial_velocity = 0;
  double object_radial_velocity = 0;
  Vec3 object_velocity;  // over ground, sensor axes at the ray's time
  // The surface point and its velocity in the drive's world axes.
  Vec3 world_position;
  Vec3 world_velocity;
};

struct FrameTruth {
  std::uint64_t frame_count = 0;  // the sensor's frame counter
  // The sensor's time of the frame's first ramp: the frame's header time when
  // the client takes the sensor's timestamps (and in SimulatedDrive); a live
  // client stamping arrival times gives the frame its index = frame_count.
  std::int64_t time_ns = 0;
  // The time reference_position refers to; the frame's time.
  std::int64_t reference_time_ns = 0;
  // The sensor at the reference time: velocity, acceleration and yaw rate in
  // its own axes (position and yaw in the drive's world axes).
  SensorPose sensor;
  // The vehicle the sensor is mounted on at the reference time, and the
  // mount (identity: the sensor is the vehicle).
  SensorPose vehicle;
  Mount mount;
  // The sensor's clock minus true time: all times here are on its clock.
  std::int64_t clock_offset_ns = 0;
  std::string sensor_name;  // its name in a rig ("" alone)
  // The route's section the sensor is in at the reference time ("street",
  // "turn", "tunnel"; "" for a motion without a route).
  std::string section;
  std::vector<RayTruth> rays;
  // For truth at other times: the motion and the drive time of time_ns.
  SensorMotion motion;
  double drive_time_s = 0;

  // The ray of a point of the frame (null if the point is not one of its rays).
  const RayTruth* find(const PointDataWrapper& point) const noexcept;
  // The sensor, and the vehicle, at another time of the same drive.
  SensorPose sensor_at(std::int64_t time_ns) const noexcept;
  SensorPose vehicle_at(std::int64_t time_ns) const noexcept;
  // A ray's surface point at `time_ns`, sensor axes at that time (moving
  // objects moved on).
  Vec3 position_at(const RayTruth& ray, std::int64_t time_ns) const noexcept;
  // Rays that hit something, and those that hit moving objects.
  std::size_t hits() const noexcept;
  std::size_t moving_hits() const noexcept;
};

}  // namespace halvex::sim
