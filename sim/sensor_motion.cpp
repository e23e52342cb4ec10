// The sensor's pose in closed form. In the horizontal plane, as complex
// numbers, the world velocity is e^{i w s} (c0 + c1 s), c0 and c1 the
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

}  // namespace

bool SensorMotion::still() const noexcept {
  return velocity.x == 0 && velocity.y == 0 && velocity.z == 0 && acceleration.x == 0 && acceleration.y == 0 &&
         acceleration.z == 0 && yaw_rate == 0;
}

Vec3 SensorPose::to_world_direction(const Vec3& v) const noexcept { return rotate_z(v, yaw); }
Vec3 SensorPose::to_sensor_direction(const Vec3& v) const noexcept { return rotate_z(v, -yaw); }

SensorPose pose_at(const SensorMotion& motion, double t) noexcept {
  SensorPose pose;
  const Vec3& v = motion.velocity;
  const Vec3& a = motion.acceleration;
  pose.yaw = motion.yaw_rate * t;
  pose.velocity = v + a * t;
  pose.acceleration = a;
  pose.yaw_rate = motion.yaw_rate;
  const double x = motion.yaw_rate * t;
  const Complex horizontal = Complex(v.x, v.y) * t * e1(x) + Complex(a.x, a.y) * (t * t) * e2(x);
  pose.position = {horizontal.real(), horizontal.imag(), v.z * t + a.z * t * t / 2};
  return pose;
}

std::uint32_t frames_in(double seconds, std::uint16_t ramps_per_frame) noexcept {
  const double frame_s = static_cast<double>(std::max<std::uint16_t>(ramps_per_frame, 2)) * kRampPeriodNs * 1e-9;
  return static_cast<std::uint32_t>(std::clamp(std::round(seconds / frame_s), 1.0, 4.0e9));
}

}  // namespace halvex::sim
