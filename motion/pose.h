// Where a sensor sits on a vehicle: the rigid transform that maps the
// sensor's axes into the vehicle's (x forward, y left, z up; metres), a
// translation and a unit Hamilton quaternion (w, x, y, z).
//
// p_vehicle = R·p_sensor + t. A vehicle moving at v with angular velocity ω
// (vehicle axes, at its origin) moves the sensor at v + ω × t, which the
// sensor sees in its own axes as Rᵀ(v + ω × t).
#pragma once

#include <array>
#include <cmath>

#include "motion/motion.h"

namespace halvex::motion {

using Quaternion = std::array<double, 4>;  // w, x, y, z

struct Pose {
  Vector3 translation{};
  Quaternion rotation{1, 0, 0, 0};  // unit

  // R, row-major: column k is the sensor's axis k in vehicle axes.
  Matrix3 rotation_matrix() const noexcept {
    const auto [w, x, y, z] = rotation;
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  }

  // A direction of the sensor's axes in the vehicle's (R·d).
  Vector3 to_vehicle_direction(const Vector3& d) const noexcept { return multiply(rotation_matrix(), d); }
  // A position in the sensor's axes in the vehicle's (R·p + t).
  Vector3 to_vehicle_point(const Vector3& p) const noexcept {
    const Vector3 r = to_vehicle_direction(p);
    return {r[0] + translation[0], r[1] + translation[1], r[2] + translation[2]};
  }
  // A direction of the vehicle's axes in the sensor's (Rᵀ·d).
  Vector3 to_sensor_direction(const Vector3& d) const noexcept {
    const Matrix3 m = rotation_matrix();
    return {m[0] * d[0] + m[3] * d[1] + m[6] * d[2], m[1] * d[0] + m[4] * d[1] + m[7] * d[2],
            m[2] * d[0] + m[5] * d[1] + m[8] * d[2]};
  }

  static Vector3 multiply(const Matrix3& m, const Vector3& v) noexcept {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
  }
};

// a × b.
inline Vector3 cross(const Vector3& a, const Vector3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace halvex::motion
