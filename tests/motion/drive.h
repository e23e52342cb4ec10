// Frames of a sensor driving through a small world, made straight from the
// geometry (no DSP) with exact ground truth: the sensor's body velocity and
// position at every point's time, which points lie on moving objects, and
// where each point lies in the sensor's axes at any time.
//
// The scan is the sensor's: the azimuth sweeps from -30 to +30 degrees over
// the frame (192 columns of 32 ramps of 16384 ns, about 100 ms), each column
// measures 128 elevation rows (-11.25 to +11.25 degrees) in 16 ramp pairs.
// The sensor moves with a body-frame velocity v0 + a·t and turns at a yaw
// rate, so velocity, position and heading change from point to point.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "frame/wrappers.h"
#include "motion/motion.h"

namespace halvex::motion::testing {

using V3 = std::array<double, 3>;

inline V3 operator+(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V3 operator-(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V3 operator*(const V3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const V3& a) { return std::sqrt(dot(a, a)); }

// A box moving at constant velocity (world axes).
struct Box {
  V3 centre;  // at t = 0
  V3 half_size;
  V3 velocity{};
};

struct World {
  double ground_z = -1.5;
  double wall_y = 8;       // walls at ±wall_y
  double end_wall_x = 60;  // a wall across the road ahead
  bool walls = true;       // side walls
  bool ground = true;
  std::vector<Box> boxes;  // static when their velocity is zero
};

struct Ego {
  V3 velocity{};        // body axes at t = 0, m/s
  V3 acceleration{};    // body axes, m/s², constant
  double yaw_rate = 0;  // rad/s
};

struct Scan {
  int columns = 192;
  int rows = 128;
  double azimuth_fov_deg = 60;
  double elevation_fov_deg = 22.5;
  double velocity_noise = 0;  // m/s, standard deviation
  std::uint32_t seed = 1;
  int drop_every = 0;  // mark every n-th point invalid (0: none)
};

struct PointTruth {
  bool moving = false;       // on a moving object
  double object_radial = 0;  // d·u: what the object's own motion adds to the radial velocity
  V3 world{};                // the surface point in world axes
};

struct DriveFrame {
  std::vector<PointDataWrapper> points;
  std::vector<PointTruth> truth;
  Ego ego;
};

// Sensor heading and position at t seconds (world axes, start at the origin).
inline double yaw_at(const Ego& e, double t) { return e.yaw_rate * t; }

inline V3 rotate_z(const V3& v, double yaw) {
  const double c = std::cos(yaw), s = std::sin(yaw);
  return {c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]};
}

inline V3 body_velocity(const Ego& e, double t) { return e.velocity + e.acceleration * t; }

inline V3 position_at(const Ego& e, double t) {
  if (e.yaw_rate == 0) return e.velocity * t + e.acceleration * (t * t / 2);
  // Simpson's rule over the world velocity R(yaw(s))·v_body(s).
  constexpr int kSteps = 16;
  const double h = t / kSteps;
  V3 sum{};
  for (int k = 0; k <= kSteps; ++k) {
    const double s = k * h;
    const double w = (k == 0 || k == kSteps) ? 1 : (k % 2 ? 4 : 2);
    sum = sum + rotate_z(body_velocity(e, s), yaw_at(e, s)) * w;
  }
  return sum * (h / 3);
}

// Where a world point lies in the sensor's axes at time t.
inline V3 in_sensor_axes(const Ego& e, const V3& world, double t) {
  return rotate_z(world - position_at(e, t), -yaw_at(e, t));
}

inline double point_time_s(std::int32_t ns) { return ns * 1e-9; }

inline DriveFrame drive_frame(const World& world, const Ego& ego, const Scan& scan) {
  DriveFrame f;
  f.ego = ego;
  const std::size_t n = static_cast<std::size_t>(scan.columns) * static_cast<std::size_t>(scan.rows);
  f.points.reserve(n);
  f.truth.reserve(n);
  std::mt19937_64 rng(scan.seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  constexpr double kPi = 3.14159265358979323846;
  const double az_half = scan.azimuth_fov_deg / 2 * kPi / 180;
  const double el_half = scan.elevation_fov_deg / 2 * kPi / 180;
  const int pairs = 16;
  for (int c = 0; c < scan.columns; ++c) {
    const double az = -az_half + 2 * az_half * c / std::max(scan.columns - 1, 1);
    for (int r = 0; r < scan.rows; ++r) {
      const double el = -el_half + 2 * el_half * r / std::max(scan.rows - 1, 1);
      const int pair = r % pairs;
      const std::int32_t t_ns = static_cast<std::int32_t>((c * 32 + 2 * pair + 1) * 16384);
      const double t = point_time_s(t_ns);
      const double yaw = yaw_at(ego, t);
      const V3 origin = position_at(ego, t);
      const V3 d{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
      const V3 dir = rotate_z(d, yaw);
      double best = 120;
      V3 u{};
      bool hit = false;
      bool moving = false;
      auto plane = [&](int axis, double value) {
        if (std::fabs(dir[axis]) < 1e-12) return;
        const double s = (value - origin[axis]) / dir[axis];
        if (s > 0 && s < best) best = s, u = V3{}, hit = true, moving = false;
      };
      if (world.ground) plane(2, world.ground_z);
      if (world.walls) plane(1, world.wall_y), plane(1, -world.wall_y);
      plane(0, world.end_wall_x);
      for (const Box& b : world.boxes) {
        const V3 centre = b.centre + b.velocity * t;
        double lo = 0, hi = best;
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
          const double o = origin[k] - centre[k];
          if (std::fabs(dir[k]) < 1e-12) {
            inside = std::fabs(o) <= b.half_size[k];
            continue;
          }
          double t1 = (-b.half_size[k] - o) / dir[k], t2 = (b.half_size[k] - o) / dir[k];
          if (t1 > t2) std::swap(t1, t2);
          lo = std::max(lo, t1), hi = std::min(hi, t2);
          inside = lo <= hi;
        }
        if (inside && lo > 0 && lo < best) {
          best = lo, u = b.velocity, hit = true;
          moving = norm(b.velocity) > 0;
        }
      }
      PointDataWrapper p;
      p.nanosecs_since_frame = t_ns;
      p.point_index = static_cast<std::uint32_t>(c) << 12 | static_cast<std::uint32_t>(r);
      PointTruth truth;
      const bool dropped = scan.drop_every > 0 && (f.points.size() % scan.drop_every) == 0;
      if (hit && !dropped) {
        const V3 world_velocity = rotate_z(body_velocity(ego, t), yaw);
        const double vr = dot(dir, u - world_velocity) + scan.velocity_noise * noise(rng);
        p.x = static_cast<float>(best * d[0]);
        p.y = static_cast<float>(best * d[1]);
        p.z = static_cast<float>(best * d[2]);
        p.radial_vel = static_cast<float>(vr);
        p.drop_reason = kDropReasonSuccess;
        truth.moving = moving;
        truth.object_radial = dot(dir, u);
        truth.world = origin + dir * best;
      } else {
        p.drop_reason = 2;
      }
      p.snr_linear = 10;
      f.points.push_back(p);
      f.truth.push_back(truth);
    }
  }
  return f;
}

// The share of valid points on moving objects.
inline double moving_share(const DriveFrame& f) {
  std::size_t valid = 0, moving = 0;
  for (std::size_t i = 0; i < f.points.size(); ++i) {
    if (!f.points[i].valid()) continue;
    ++valid;
    moving += f.truth[i].moving;
  }
  return valid ? static_cast<double>(moving) / valid : 0;
}

// The error of an estimate against the true body velocity at its reference time.
inline V3 velocity_error(const MotionEstimate& e, const Ego& ego) {
  const V3 truth = body_velocity(ego, e.reference_offset_ns * 1e-9);
  return e.velocity - truth;
}

}  // namespace halvex::motion::testing
