// Spherical coordinates of a frame point, in single precision, as the
// frame accessors report them.
#pragma once

#include <cmath>
#include <numbers>

#include "core/units.h"
#include "frame/wrappers.h"

namespace halvex {

struct Spherical {
  float range;
  float azimuth;    // atan2(y, x)
  float elevation;  // atan2(z, horizontal distance); +-pi/2 straight up/down, 0 at the origin
};

inline Spherical to_spherical(const PointDataWrapper& p, bool degrees) {
  constexpr float kHalfPi = std::numbers::pi_v<float> / 2;
  constexpr float kTiny = 1e-10f;
  const float horizontal_sq = p.x * p.x + p.y * p.y;
  Spherical s;
  s.range = std::sqrt(horizontal_sq + p.z * p.z);
  s.azimuth = std::atan2(p.y, p.x);
  const float horizontal = std::sqrt(horizontal_sq);
  if (horizontal < kTiny) {
    s.elevation = std::fabs(p.z) < kTiny ? 0.0f : (p.z > 0 ? kHalfPi : -kHalfPi);
  } else {
    s.elevation = std::atan2(p.z, horizontal);
  }
  if (degrees) {
    s.azimuth *= kRadToDeg;
    s.elevation *= kRadToDeg;
  }
  return s;
}

}  // namespace halvex
