// The moving rule, written once for single floats and for four-lane vectors
// so that the mask of mark_moving and that of estimate_and_mark agree to the
// bit: a point moves when |r| - (base + per_metre·range) exceeds the
// prediction's own standard deviation along its direction, √(dᵀ·Cov·d)
// (compared squared; a NaN never passes).
#pragma once

#include <cmath>
#include <cstdint>

#include "motion/motion.h"

namespace halvex::motion::detail {

// The estimate and the options in single precision.
struct MovingRule {
  MovingRule(const MotionEstimate& e, const MovingOptions& o)
      : reference_offset_ns(e.reference_offset_ns),
        base(static_cast<float>(o.threshold ? *o.threshold : std::max(o.sigmas * e.residual_rms, o.min_threshold))),
        per_metre(static_cast<float>(o.range_coefficient)),
        uncertainty(o.include_uncertainty) {
    for (int k = 0; k < 3; ++k) {
      v[k] = static_cast<float>(e.velocity[k]);
      a[k] = e.acceleration ? static_cast<float>((*e.acceleration)[k]) : 0.0f;
    }
    for (int k = 0; k < 9; ++k) c[k] = static_cast<float>(e.covariance[k]);
  }

  // A point's time in seconds from the reference time.
  float seconds(std::int32_t time_ns) const noexcept {
    return static_cast<float>(static_cast<double>(time_ns - reference_offset_ns) * 1e-9);
  }

  // F is float or a vector of floats (the answer: bool, or -1 in a lane).
  template <typename F>
  F residual(F dx, F dy, F dz, F vr, F t) const noexcept {
    return vr + dx * (v[0] + a[0] * t) + dy * (v[1] + a[1] * t) + dz * (v[2] + a[2] * t);
  }

  template <typename F>
  auto moving(F dx, F dy, F dz, F range, F r) const noexcept {
    const F e = (r < 0 ? -r : r) - (base + per_metre * range);
    const auto positive = e > 0;
    if (!uncertainty) return positive;
    const F variance = dx * (c[0] * dx + c[1] * dy + c[2] * dz) + dy * (c[3] * dx + c[4] * dy + c[5] * dz) +
                       dz * (c[6] * dx + c[7] * dy + c[8] * dz);
    return decltype(positive)(positive & (e * e > variance));
  }

  std::int64_t reference_offset_ns;
  float base;
  float per_metre;
  bool uncertainty;
  float v[3];
  float a[3];
  float c[9];
};

// The options checked: a text naming the bad one, or nothing.
Status check_moving_options(const MovingOptions& options);

// Whether the estimate's velocity, acceleration and noise are finite.
bool finite_estimate(const MotionEstimate& e) noexcept;

// A point is used when its range lies within these (metres: closer, it has
// no usable direction; farther, it is no measurement) and its radial speed
// is below the last (m/s): values beyond come from damaged data, and would
// overflow the single-precision sums.
inline constexpr float kMinRange = 1e-3f;
inline constexpr float kMaxRange = 1e5f;
inline constexpr float kMaxRadialSpeed = 1e3f;

// False for NaN too.
inline bool usable(float range, float radial_velocity) noexcept {
  return range >= kMinRange && range <= kMaxRange && std::fabs(radial_velocity) <= kMaxRadialSpeed;
}

}  // namespace halvex::motion::detail
