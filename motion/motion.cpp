// The estimate's own descriptions and its velocity over the scan.
#include "motion/motion.h"

#include <fmt/format.h>

namespace halvex::motion {

// Static texts, so the views stay valid; a value outside the four enumerators falls through to
// "unknown".
std::string_view to_string(Degeneracy reason) noexcept {
  switch (reason) {
    case Degeneracy::None:
      return "sound";
    case Degeneracy::TooFewPoints:
      return "too few valid points";
    case Degeneracy::WeakGeometry:
      return "weak geometry";
    case Degeneracy::NoConsensus:
      return "no static majority";
  }
  return "unknown";
}

Vector3 MotionEstimate::velocity_at(std::int64_t offset_ns) const noexcept {
  // Without a fitted acceleration the velocity is constant over the scan. With one, e.g. a
  // reference offset of 50 ms, an offset of 100 ms and a = (2, 0, 0) m/s², dt is 0.05 s and 0.1
  // m/s is added to the x velocity.
  if (!acceleration) return velocity;
  const double dt = static_cast<double>(offset_ns - reference_offset_ns) * 1e-9;
  const Vector3& a = *acceleration;
  return {velocity[0] + a[0] * dt, velocity[1] + a[1] * dt, velocity[2] + a[2] * dt};
}

std::string describe_degeneracy(const MotionEstimate& e) {
  const Vector3& w = e.weak_direction;
  // wᵀ·Cov·w is the velocity variance along the weak direction. It is clamped at zero before the
  // square root, so a slightly negative rounding result prints 0, not NaN.
  const double variance = w[0] * (e.covariance[0] * w[0] + e.covariance[1] * w[1] + e.covariance[2] * w[2]) +
                          w[1] * (e.covariance[3] * w[0] + e.covariance[4] * w[1] + e.covariance[5] * w[2]) +
                          w[2] * (e.covariance[6] * w[0] + e.covariance[7] * w[1] + e.covariance[8] * w[2]);
  switch (e.degeneracy) {
    case Degeneracy::None:
      return "";
    case Degeneracy::TooFewPoints:
      return fmt::format("too few valid points: {}", e.valid_count);
    case Degeneracy::WeakGeometry:
      return fmt::format(
          "weak geometry: the velocity along ({:.2f}, {:.2f}, {:.2f}) is barely observable (sigma {:.3g} m/s)", w[0],
          w[1], w[2], std::sqrt(std::max(variance, 0.0)));
    case Degeneracy::NoConsensus:
      return fmt::format("no static majority: {} of {} valid points agree on one velocity", e.static_count,
                         e.valid_count);
  }
  return "unknown";
}

}  // namespace halvex::motion
