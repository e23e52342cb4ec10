// The sensor's pose in closed form, segment by segment. In the horizontal
// plane, as complex numbers and in the axes the segment starts in, the
// world velocity is e^{i w s} (c0 + c1 s), c0 and c1 the
// horizontal parts of v and a; its integral over [0, t] is
// c0 t E1(w t) + c1 t^2 E2(w t) with E1(x) = (e^{ix} - 1) / (ix) and
// E2(x) = the integral of u e^{ixu} over [0, 1], both written so that they
// stay accurate as the yaw rate goes to zero.
#include "sim/sensor_motion.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core/units.h"

namespace halvex::sim {

namespace {

using Complex = std::complex<double>;

// Below this angle the series are exact to double precision.
constexpr double kSeriesLimit = 1e-3;

Complex e1(double x) noexcept {
  if (std::abs(x) < kSeriesLimit) return {1 - x * x / 6, x / 2 - x * x * x / 24};
  // e^{ix} - 1 = -2 sin^2(x/2) + i sin x, without cancellation.
  const double s = std::sin(x / 2);
  return Complex(-2 * s * s, std::sin(x)) / Complex(0, x);
}

Complex e2(double x) noexcept {
  if (std::abs(x) < kSeriesLimit) return {0.5 - x * x / 8, x / 3 - x * x * x / 30};
  // [u e^{ixu} / (ix)] from 0 to 1 minus the integral of e^{ixu} / (ix).
  const Complex ix(0, x);
  return (std::exp(ix) - e1(x)) / ix;
}

Vec3 rotate_z(const Vec3& v, double angle) noexcept {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

// The pose `s` seconds into a segment that starts at `start` (its position,
// yaw and velocity) with acceleration `a` and yaw rate `w`.
SensorPose advance(const SensorPose& start, const Vec3& a, double w, double s) noexcept {
  SensorPose pose;
  const Vec3& v = start.velocity;
  pose.yaw = start.yaw + w * s;
  pose.velocity = v + a * s;
  pose.acceleration = a;
  pose.yaw_rate = w;
  const double x = w * s;
  const Complex horizontal = Complex(v.x, v.y) * s * e1(x) + Complex(a.x, a.y) * (s * s) * e2(x);
  const Vec3 moved{horizontal.real(), horizontal.imag(), v.z * s + a.z * s * s / 2};
  pose.position = start.position + rotate_z(moved, start.yaw);
  return pose;
}

}  // namespace

bool SensorMotion::still() const noexcept {
  auto zero = [](const Vec3& v) { return v.x == 0 && v.y == 0 && v.z == 0; };
  if (!zero(velocity)) return false;
  if (route.empty()) return zero(acceleration) && yaw_rate == 0;
  for (const MotionSegment& segment : route) {
    if (!zero(segment.acceleration) || segment.yaw_rate != 0) return false;
  }
  return true;
}

double SensorMotion::duration_s() const noexcept {
  double total = 0;
  for (const MotionSegment& segment : route) total += segment.duration_s;
  return total;
}

std::string_view SensorMotion::section_at(double t) const noexcept {
  for (std::size_t i = 0; i < route.size(); ++i) {
    if (t < route[i].duration_s || i + 1 == route.size()) return route[i].section;
    t -= route[i].duration_s;
  }
  return {};
}

Rotation Rotation::from_quaternion(double w, double x, double y, double z) noexcept {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n, x /= n, y /= n, z /= n;
  Rotation r;
  r.m[0][0] = 1 - 2 * (y * y + z * z);
  r.m[0][1] = 2 * (x * y - w * z);
  r.m[0][2] = 2 * (x * z + w * y);
  r.m[1][0] = 2 * (x * y + w * z);
  r.m[1][1] = 1 - 2 * (x * x + z * z);
  r.m[1][2] = 2 * (y * z - w * x);
  r.m[2][0] = 2 * (x * z - w * y);
  r.m[2][1] = 2 * (y * z + w * x);
  r.m[2][2] = 1 - 2 * (x * x + y * y);
  return r;
}

Rotation Rotation::about_z(double angle) noexcept {
  Rotation r;
  r.m[0][0] = r.m[1][1] = std::cos(angle);
  r.m[1][0] = std::sin(angle);
  r.m[0][1] = -r.m[1][0];
  return r;
}

Vec3 Rotation::operator*(const Vec3& v) const noexcept {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

Vec3 Rotation::transposed_times(const Vec3& v) const noexcept {
  return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
          m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
}

bool Rotation::identity() const noexcept {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (m[i][j] != (i == j ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

bool Mount::identity() const noexcept {
  return translation.x == 0 && translation.y == 0 && translation.z == 0 && rotation.identity();
}

Vec3 SensorPose::to_world_direction(const Vec3& v) const noexcept { return rotate_z(mount * v, yaw); }
Vec3 SensorPose::to_sensor_direction(const Vec3& v) const noexcept { return mount.transposed_times(rotate_z(v, -yaw)); }

SensorPose mounted(const SensorPose& vehicle, const Mount& mount) noexcept {
  SensorPose pose = vehicle;
  const Vec3& r = mount.translation;
  const double w = vehicle.yaw_rate;
  pose.position = vehicle.to_world(r);
  pose.velocity = mount.rotation.transposed_times(vehicle.velocity + Vec3{-w * r.y, w * r.x, 0});
  pose.acceleration = mount.rotation.transposed_times(vehicle.acceleration);
  pose.mount = mount.rotation;
  return pose;
}

SensorPose pose_at(const SensorMotion& motion, double t) noexcept {
  SensorPose pose;
  pose.velocity = motion.velocity;
  if (motion.route.empty()) return advance(pose, motion.acceleration, motion.yaw_rate, t);
  // Times before the start extend the first segment back, times after the
  // end the last one on.
  for (std::size_t i = 0;; ++i) {
    const MotionSegment& segment = motion.route[i];
    if (t < segment.duration_s || i + 1 == motion.route.size()) {
      return advance(pose, segment.acceleration, segment.yaw_rate, t);
    }
    pose = advance(pose, segment.acceleration, segment.yaw_rate, segment.duration_s);
    t -= segment.duration_s;
  }
}

std::uint32_t frames_in(double seconds, std::uint16_t ramps_per_frame) noexcept {
  const double frame_s = static_cast<double>(std::max<std::uint16_t>(ramps_per_frame, 2)) * kRampPeriodNs * 1e-9;
  return static_cast<std::uint32_t>(std::clamp(std::round(seconds / frame_s), 1.0, 4.0e9));
}

}  // namespace halvex::sim
