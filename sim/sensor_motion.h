// How a simulated sensor moves: a route of segments, each a stretch of time
// during which an acceleration constant in the sensor's own axes (x forward,
// y left, z up) and a yaw rate about its z axis hold, as a vehicle drives
// straight, brakes or takes a bend. Time 0 is the start of the drive, with
// the sensor at the world origin, its axes on the world's, moving at
// `velocity`.
//
// A steady motion (the tools' --ego-velocity, --ego-acceleration,
// --yaw-rate) is the route of one segment that never ends: `acceleration` and
// `yaw_rate` with no `route`. A longer drive lists its segments in `route`;
// the last one goes on past its duration.
//
// Within a segment the sensor's velocity in its own axes is v + a s, so the
// radial velocity of a static point in direction d (sensor axes) is
// -d . (v + a s): negative while the sensor closes in on it. The world
// position integrates the velocity turned by the yaw, in closed form per
// segment, each segment starting where the one before ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scene.h"

namespace halvex::sim {

// One stretch of a route.
struct MotionSegment {
  double duration_s = 0;
  Vec3 acceleration;    // m/s², sensor axes
  double yaw_rate = 0;  // rad/s, positive turns left (towards +y)
  // The part of the route it belongs to, for scoring by part ("street",
  // "turn", "tunnel"); several segments may share one.
  std::string section;
};

struct SensorMotion {
  Vec3 velocity;        // m/s, sensor axes, at drive time 0
  Vec3 acceleration;    // m/s², sensor axes (without a route)
  double yaw_rate = 0;  // rad/s, positive turns left (towards +y; without a route)
  // The segments driven in turn; empty: `acceleration` and `yaw_rate` for ever.
  std::vector<MotionSegment> route;
  // The drive, the sensor and the scene's objects alike, starts over every
  // this many frames (0: never), so a long run stays within the scene.
  std::uint32_t restart_frames = 0;

  bool still() const noexcept;
  // The route's length in seconds (0 without a route).
  double duration_s() const noexcept;
  // The section of the segment driven at a drive time ("" without a route).
  std::string_view section_at(double drive_time_s) const noexcept;
};

// A rotation as a 3x3 matrix (row major), applied to column vectors.
struct Rotation {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

  // A Hamilton quaternion (w, x, y, z), normalised first (not zero).
  static Rotation from_quaternion(double w, double x, double y, double z) noexcept;
  static Rotation about_z(double angle) noexcept;
  Vec3 operator*(const Vec3& v) const noexcept;
  // The inverse rotation applied.
  Vec3 transposed_times(const Vec3& v) const noexcept;
  bool identity() const noexcept;
};

// Where a sensor sits on the vehicle the motion drives: its origin in the
// vehicle's axes (x forward, y left, z up; metres) and the rotation taking
// the sensor's axes into the vehicle's. The default: the sensor is the vehicle.
struct Mount {
  Vec3 translation;
  Rotation rotation;

  bool identity() const noexcept;
};

// Where the sensor is at a drive time and how it moves there. pose_at gives
// the vehicle's (the sensor's when it is the vehicle); mounted() a mounted
// sensor's, whose axes are turned by its mount and then by the vehicle's yaw.
struct SensorPose {
  Vec3 position;        // world axes, metres
  double yaw = 0;       // radians, of the vehicle's x axis from the world's
  Vec3 velocity;        // m/s, sensor axes
  Vec3 acceleration;    // m/s², sensor axes: the rate of change of `velocity`
  double yaw_rate = 0;  // rad/s, about the vehicle's z axis
  Rotation mount;       // the sensor's axes in the vehicle's

  // A direction or a velocity from sensor axes to world axes, and back.
  Vec3 to_world_direction(const Vec3& v) const noexcept;
  Vec3 to_sensor_direction(const Vec3& v) const noexcept;
  // A point from sensor axes to world axes, and back.
  Vec3 to_world(const Vec3& p) const noexcept { return position + to_world_direction(p); }
  Vec3 to_sensor(const Vec3& p) const noexcept { return to_sensor_direction(p - position); }
};

SensorPose pose_at(const SensorMotion& motion, double drive_time_s) noexcept;

// A sensor at `mount` on a vehicle at `vehicle`: its world position, and its
// velocity in its own axes, R_m^T (v + w x r) for the vehicle's velocity v
// and angular velocity w (about its z axis) and the mount's offset r.
SensorPose mounted(const SensorPose& vehicle, const Mount& mount) noexcept;

// The whole frames nearest to `seconds` (at least one) for restart_frames.
std::uint32_t frames_in(double seconds, std::uint16_t ramps_per_frame) noexcept;

}  // namespace halvex::sim
