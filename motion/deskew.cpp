// Deskew: each point moved from the sensor pose at its own time to the pose
// at the target time. With the sensor turning at ω and travelling at v (its
// own axes) the pose at Δt from the target is R(ω·Δt) and c(Δt) =
// ∫₀^Δt R(ω·s)·v(s) ds, so a static point seen at p then lies at
// R(ω·Δt)·p + c(Δt) in the target's axes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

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
  return deskew(points, points, estimate, options);
}

Status deskew(const PointView& in, const MutablePointView& out, const MotionEstimate& estimate,
              const DeskewOptions& options) {
  if (in.size() != out.size()) {
    return Error::format("the output has room for {} points, not {}", out.size(), in.size());
  }
  if (!(in.layout() == out.layout())) return Error("the output's point layout differs from the input's");
  const PointView& points = in;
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

  // The pose of a point's time: points share times (a ramp pair's eight),
  // so it is worked out once per time. R = I + a·[θ]× + b·[θ]×², with
  // [θ]×² = θ·θᵀ − |θ|²·I.
  const Vector3 wu = cross(omega, u), wwu = cross(omega, wu);
  std::int32_t pose_time = 0;
  bool posed = false;
  // Single precision from here: the pose's rounding stays below 10 µm at 100 m.
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float shift[3] = {};
  auto pose = [&](std::int32_t time_ns) {
    const double dt = static_cast<double>(std::int64_t{time_ns} - target) * 1e-9;
    const double tx = omega[0] * dt, ty = omega[1] * dt, tz = omega[2] * dt;
    const double theta2 = tx * tx + ty * ty + tz * tz;
    const RotationTerms r = rotation_terms(theta2);
    const double rotation[9] = {
        1 - r.b * (ty * ty + tz * tz), -r.a * tz + r.b * tx * ty,     r.a * ty + r.b * tx * tz,
        r.a * tz + r.b * tx * ty,      1 - r.b * (tx * tx + tz * tz), -r.a * tx + r.b * ty * tz,
        -r.a * ty + r.b * tx * tz,     r.a * tx + r.b * ty * tz,      1 - r.b * (tx * tx + ty * ty)};
    for (int k = 0; k < 9; ++k) m[k] = static_cast<float>(rotation[k]);
    // c = Δt·(u + b·θ×u + c·θ×(θ×u)) + a·Δt²/2 with θ = ω·Δt (the turn's
    // effect on the acceleration's share is below a micrometre over a scan)
    for (int k = 0; k < 3; ++k) {
      shift[k] = static_cast<float>(dt * (u[k] + r.b * dt * wu[k] + r.c * dt * dt * wwu[k]) + 0.5 * acc[k] * dt * dt);
    }
    pose_time = time_ns;
    posed = true;
  };

  // Copied a block at a time, each block then moved while it is in the cache.
  const bool copy = in.size() > 0 && in.record(0) != out.record(0);
  constexpr std::size_t kBlock = 256;
  for (std::size_t i = 0; i < points.size(); ++i) {
    __builtin_prefetch(in.record(std::min(i + 16, points.size() - 1)));
    if (copy && i % kBlock == 0) {
      const std::size_t records = std::min(kBlock, points.size() - i);
      std::memcpy(out.mutable_record(i), in.record(i), records * in.layout().stride);
    }
    if (!out.valid(i)) continue;
    const float x = out.x(i), y = out.y(i), z = out.z(i);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
    const std::int32_t time_ns = out.time_ns(i);
    if (!posed || pose_time != time_ns) pose(time_ns);
    out.set_position(i, m[0] * x + m[1] * y + m[2] * z + shift[0], m[3] * x + m[4] * y + m[5] * z + shift[1],
                     m[6] * x + m[7] * y + m[8] * z + shift[2]);
  }
  return success();
}

}  // namespace halvex::motion
