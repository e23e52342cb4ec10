// Deskew: each point moved from the sensor pose at its own time to the pose
// at the target time. With the sensor turning at ω and travelling at v (its
// own axes) the pose at Δt from the target is R(ω·Δt) and c(Δt) =
// ∫₀^Δt R(ω·s)·v(s) ds, so a static point seen at p then lies at
// R(ω·Δt)·p + c(Δt) in the target's axes.
#include <cmath>

#include "motion/motion.h"

namespace halvex::motion {

namespace {

// sin θ/θ, (1 − cos θ)/θ² and (θ − sin θ)/θ³, with their series where the
// closed forms lose precision (|θ| below 0.1 rad: the series' error is
// below 1e-12).
struct RotationTerms {
  double a, b, c;
};

RotationTerms rotation_terms(double theta2) noexcept {
  if (theta2 < 0.01) {
    return {1 - theta2 / 6 * (1 - theta2 / 20 * (1 - theta2 / 42)),
            0.5 - theta2 / 24 * (1 - theta2 / 30 * (1 - theta2 / 56)),
            1.0 / 6 - theta2 / 120 * (1 - theta2 / 42 * (1 - theta2 / 72))};
  }
  const double theta = std::sqrt(theta2);
  const double s = std::sin(theta);
  const double co = std::cos(theta);
  return {s / theta, (1 - co) / theta2, (theta - s) / (theta2 * theta)};
}

Vector3 cross(const Vector3& u, const Vector3& v) noexcept {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

bool finite(const Vector3& v) noexcept { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

Status deskew(const MutablePointView& points, const MotionEstimate& estimate, const DeskewOptions& options) {
  if (!points.layout().fits()) {
    return Error::format("the point layout puts a field outside the record's {} bytes", points.layout().stride);
  }
  const Vector3 omega = options.angular_velocity.value_or(Vector3{});
  if (!finite(omega)) return Error("the angular velocity holds a non-finite value");
  if (!finite(estimate.velocity) || (estimate.acceleration && !finite(*estimate.acceleration))) {
    return Error("the motion estimate holds a non-finite value");
  }
  const std::int64_t target = options.target_offset_ns.value_or(estimate.reference_offset_ns);
  const Vector3 u = estimate.velocity_at(target);  // velocity at the target time
  const Vector3 acc = estimate.acceleration.value_or(Vector3{});

  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!points.valid(i)) continue;
    const Vector3 p{points.x(i), points.y(i), points.z(i)};
    if (!finite(p)) continue;
    const double dt = static_cast<double>(std::int64_t{points.time_ns(i)} - target) * 1e-9;
    const Vector3 theta{omega[0] * dt, omega[1] * dt, omega[2] * dt};
    const RotationTerms r = rotation_terms(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
    // R·p = p + a·(θ×p) + b·θ×(θ×p)
    const Vector3 tp = cross(theta, p);
    const Vector3 ttp = cross(theta, tp);
    // c = Δt·(u + b·θ×u + c·θ×(θ×u)) + a·Δt²/2 (the turn's effect on the
    // acceleration's share is below a micrometre over a scan)
    const Vector3 tu = cross(theta, u);
    const Vector3 ttu = cross(theta, tu);
    Vector3 q;
    for (int k = 0; k < 3; ++k) {
      q[k] = p[k] + r.a * tp[k] + r.b * ttp[k] + dt * (u[k] + r.b * tu[k] + r.c * ttu[k]) + 0.5 * acc[k] * dt * dt;
    }
    points.set_position(i, static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
  }
  return success();
}

}  // namespace halvex::motion
