// The moving mask: a point moves when its radial velocity disagrees with
// the static world the estimate predicts by more than the frame's own
// residual noise allows.
#include <cmath>

#include "motion/motion.h"

namespace halvex::motion {

namespace {

// A point's unit direction, time since the reference (s) and range; false
// for a point without a usable direction or with non-finite fields.
struct Geometry {
  double dx, dy, dz, range, t, vr;
};

bool geometry(const PointView& points, std::size_t i, std::int64_t reference_offset_ns, Geometry& g) noexcept {
  const double x = points.x(i), y = points.y(i), z = points.z(i);
  g.vr = points.radial_velocity(i);
  g.range = std::sqrt(x * x + y * y + z * z);
  if (!std::isfinite(g.range) || !std::isfinite(g.vr) || !(g.range > 1e-3)) return false;
  g.dx = x / g.range;
  g.dy = y / g.range;
  g.dz = z / g.range;
  g.t = static_cast<double>(points.time_ns(i) - reference_offset_ns) * 1e-9;
  return true;
}

double residual_of(const Geometry& g, const MotionEstimate& e) noexcept {
  Vector3 v = e.velocity;
  if (e.acceleration) {
    for (int k = 0; k < 3; ++k) v[k] += (*e.acceleration)[k] * g.t;
  }
  return g.vr + g.dx * v[0] + g.dy * v[1] + g.dz * v[2];
}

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

}  // namespace

double radial_residual(const PointView& points, std::size_t i, const MotionEstimate& estimate) noexcept {
  Geometry g;
  if (!geometry(points, i, estimate.reference_offset_ns, g)) return std::nan("");
  return residual_of(g, estimate);
}

Result<std::size_t> mark_moving(const PointView& points, const MotionEstimate& estimate, std::span<bool> moving,
                                const MovingOptions& options) {
  if (moving.size() != points.size()) {
    return Error::format("the mask has {} entries for {} points", moving.size(), points.size());
  }
  if (!points.layout().fits()) {
    return Error::format("the point layout puts a field outside the record's {} bytes", points.layout().stride);
  }
  auto check = [](const char* name, double value) -> Status {
    if (std::isfinite(value) && value >= 0) return success();
    return Error::format("option {} must be a finite number >= 0, not {}", name, value);
  };
  for (Status s : {check("sigmas", options.sigmas), check("min_threshold", options.min_threshold),
                   check("range_coefficient", options.range_coefficient),
                   options.threshold ? check("threshold", *options.threshold) : success()}) {
    if (!s) return std::move(s).error();
  }
  if (!finite_estimate(estimate)) return Error("the motion estimate holds a non-finite value");

  const double base =
      options.threshold ? *options.threshold : std::max(options.sigmas * estimate.residual_rms, options.min_threshold);
  const Matrix3& c = estimate.covariance;
  std::size_t count = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    Geometry g;
    if (!points.valid(i) || !geometry(points, i, estimate.reference_offset_ns, g)) {
      moving[i] = false;
      continue;
    }
    double threshold = base + options.range_coefficient * g.range;
    if (options.include_uncertainty) {
      // The prediction's own standard deviation along d; a direction the
      // frame cannot see never makes a point moving.
      const double var = g.dx * (c[0] * g.dx + c[1] * g.dy + c[2] * g.dz) +
                         g.dy * (c[3] * g.dx + c[4] * g.dy + c[5] * g.dz) +
                         g.dz * (c[6] * g.dx + c[7] * g.dy + c[8] * g.dz);
      threshold += std::sqrt(std::max(var, 0.0));
    }
    const bool m = std::fabs(residual_of(g, estimate)) > threshold;
    moving[i] = m;
    count += m;
  }
  return count;
}

}  // namespace halvex::motion
