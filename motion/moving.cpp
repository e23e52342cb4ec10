// The moving mask: a point moves when its radial velocity disagrees with
// the static world the estimate predicts by more than the frame's own
// residual noise allows.
#include <cmath>

#include "motion/motion.h"
#include "motion/moving_rule.h"

namespace halvex::motion {

namespace detail {

bool finite_estimate(const MotionEstimate& e) noexcept {
  for (double v : e.velocity) {
    if (!std::isfinite(v)) return false;
  }
  if (e.acceleration) {
    for (double v : *e.acceleration) {
      if (!std::isfinite(v)) return false;
    }
  }
  return std::isfinite(e.residual_rms);
}

Status check_moving_options(const MovingOptions& options) {
  auto check = [](const char* name, double value) -> Status {
    if (std::isfinite(value) && value >= 0) return success();
    return Error::format("option {} must be a finite number >= 0, not {}", name, value);
  };
  // threshold is checked only when set. All four are checked, and the first failure in this order
  // is returned.
  for (Status s : {check("sigmas", options.sigmas), check("min_threshold", options.min_threshold),
                   check("range_coefficient", options.range_coefficient),
                   options.threshold ? check("threshold", *options.threshold) : success()}) {
    if (!s) return s;
  }
  return success();
}

}  // namespace detail

double radial_residual(const PointView& points, std::size_t i, const MotionEstimate& estimate) noexcept {
  // Double precision: what tests and tools compare against.
  const double x = points.x(i), y = points.y(i), z = points.z(i), vr = points.radial_velocity(i);
  const double range = std::sqrt(x * x + y * y + z * z);
  // The negated comparison also catches a NaN range. Unlike mark_moving, neither the valid flag
  // nor the upper range and speed limits are tested. E.g. a point at (3, 4, 0) has range 5; under
  // v = (10, 0, 0) with vr = −6 it gives −6 + 30/5 = 0, so it is static.
  if (!(range >= detail::kMinRange) || !std::isfinite(range) || !std::isfinite(vr)) return std::nan("");
  const Vector3 v = estimate.velocity_at(points.time_ns(i));
  return vr + (x * v[0] + y * v[1] + z * v[2]) / range;
}

Result<std::size_t> mark_moving(const PointView& points, const MotionEstimate& estimate, std::span<bool> moving,
                                const MovingOptions& options) {
  // All checks run before the mask is touched, so on failure `moving` keeps its old contents.
  if (moving.size() != points.size()) {
    return Error::format("the mask has {} entries for {} points", moving.size(), points.size());
  }
  if (!points.layout().fits()) {
    return Error::format("the point layout puts a field outside the record's {} bytes", points.layout().stride);
  }
  if (Status checked = detail::check_moving_options(options); !checked) return std::move(checked).error();
  if (!detail::finite_estimate(estimate)) return Error("the motion estimate holds a non-finite value");

  // Built once per call: the estimate and options are cast to float, the precision the rule shares
  // with estimate_and_mark.
  const detail::MovingRule rule(estimate, options);
  std::size_t count = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Invalid points are written as not moving. So are those usable rejects: NaN, a range below 1
    // mm or above 100 km, or a radial speed over 1000 m/s.
    bool m = false;
    if (points.valid(i)) {
      const float x = points.x(i), y = points.y(i), z = points.z(i), vr = points.radial_velocity(i);
      const float range = std::sqrt(x * x + y * y + z * z);
      if (detail::usable(range, vr)) {
        const float inverse = 1.0f / range;
        const float dx = x * inverse, dy = y * inverse, dz = z * inverse;
        // E.g. base = max(5·0.02, 0.05) = 0.1 m/s. A residual of 0.3 with no range term gives an
        // excess of 0.2, and the point moves if 0.04 exceeds dᵀ·Cov·d.
        m = rule.moving(dx, dy, dz, range, rule.residual(dx, dy, dz, vr, rule.seconds(points.time_ns(i))));
      }
    }
    moving[i] = m;
    count += m;
  }
  return count;
}

}  // namespace halvex::motion
