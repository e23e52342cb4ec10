// The joint solve of the vehicle's (v, ω) from the sensors' own estimates:
// each sensor's velocity and information in vehicle axes, the angular
// subspace the rig can see (the Schur complement of the velocity block),
// and the 6x6 solve in that subspace.
#include "motion/rig_motion.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "motion/moving_rule.h"
#include "motion/small_matrix.h"

namespace halvex::motion {

namespace {

constexpr double kHugeVariance = 1e12;       // along what the sensors cannot see, as the single estimate reports it
constexpr double kMinVariance = 1e-12;       // (m/s)²: no sensor is surer than this
constexpr double kPoseNormTolerance = 1e-6;  // poses come normalised (rig files normalise theirs)
constexpr double kNsToS = 1e-9;
// Information below this share of the rotation block's trace is rounding.
constexpr double kRelativeRounding = 1e-9;

using Matrix3x6 = std::array<double, 18>;

// A = [I, -[r]×]: the sensor's velocity v + ω × r = A·(v, ω).
Matrix3x6 lever(const Vector3& r) {
  return {1, 0, 0, 0,     r[2],  -r[1],  //
          0, 1, 0, -r[2], 0,     r[0],   //
          0, 0, 1, r[1],  -r[0], 0};
}

// R·M·Rᵀ.
SymMatrix<3> rotate(const Matrix3& r, const SymMatrix<3>& m) {
  SymMatrix<3> rm{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) rm[i * 3 + j] += r[i * 3 + k] * m[k * 3 + j];
    }
  }
  SymMatrix<3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) out[i * 3 + j] += rm[i * 3 + k] * r[j * 3 + k];
    }
  }
  return out;
}

// A sensor's velocity (vehicle axes) and its information (inverse covariance).
struct SensorVelocity {
  Vector3 w{};
  SymMatrix<3> information{};
};

SensorVelocity in_vehicle_axes(const MotionEstimate& e, const Pose& pose) {
  const Matrix3 r = pose.rotation_matrix();
  return {Pose::multiply(r, e.velocity), rotate(r, floored_inverse<3>(e.covariance, kMinVariance))};
}

// residual = w - A·x, and rᵀ·J·r.
double weighted_square(const SensorVelocity& s, const Matrix3x6& a, const std::array<double, 6>& x) {
  Vector3 r = s.w;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < 6; ++k) r[i] -= a[i * 6 + k] * x[k];
  }
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) sum += r[i] * s.information[i * 3 + j] * r[j];
  }
  return sum;
}

bool finite(const Vector3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

Status check(std::span<const RigFrame> frames, std::span<const Pose> poses, const RigMotionOptions& options) {
  if (frames.size() != poses.size()) {
    return Error::format("{} frames for {} sensor poses: one frame (or none) per sensor", frames.size(), poses.size());
  }
  if (poses.empty()) return Error("no sensors");
  if (poses.size() > kMaxRigMotionSensors) {
    return Error::format("{} sensors, at most {} are allowed", poses.size(), kMaxRigMotionSensors);
  }
  if (Status ok = check_options(options.sensor); !ok.ok()) return ok;
  if (Status ok = detail::check_moving_options(options.moving); !ok.ok()) return ok;
  if (!(options.max_angular_sigma > 0) || !std::isfinite(options.max_angular_sigma)) {
    return Error::format("max_angular_sigma must be positive and finite, got {}", options.max_angular_sigma);
  }
  if (!(options.axis_tolerance >= 0 && options.axis_tolerance <= 1)) {
    return Error::format("axis_tolerance must be between 0 and 1, got {}", options.axis_tolerance);
  }
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const Quaternion& q = poses[i].rotation;
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!finite(poses[i].translation) || !(std::fabs(norm - 1) <= kPoseNormTolerance)) {
      return Error::format("sensor {}: the pose is not finite or its quaternion not of unit norm", i);
    }
    if (frames[i].present && !frames[i].moving.empty() && frames[i].moving.size() != frames[i].points.size()) {
      return Error::format("sensor {}: {} moving flags for {} points", i, frames[i].moving.size(),
                           frames[i].points.size());
    }
  }
  return success();
}

}  // namespace

std::string_view to_string(RigSensorStatus status) noexcept {
  switch (status) {
    case RigSensorStatus::Used:
      return "used";
    case RigSensorStatus::Missing:
      return "no frame";
    case RigSensorStatus::Failed:
      return "failed";
    case RigSensorStatus::Degenerate:
      return "degenerate";
  }
  return "";
}

Vector3 sensor_velocity(const Pose& pose, const Vector3& v, const Vector3& omega) noexcept {
  const Vector3 spin = cross(omega, pose.translation);
  return pose.to_sensor_direction({v[0] + spin[0], v[1] + spin[1], v[2] + spin[2]});
}

Result<RigMotionEstimate> estimate_rig_motion(std::span<const RigFrame> frames, std::span<const Pose> poses,
                                              const RigMotionOptions& options, RigMotionWorkspace& workspace) {
  if (Status ok = check(frames, poses, options); !ok.ok()) return std::move(ok).error();
  const std::size_t n = poses.size();
  workspace.status_.assign(n, RigSensorStatus::Missing);
  workspace.estimates_.assign(n, std::nullopt);

  RigMotionEstimate out;
  SymMatrix<6> normal{};
  std::array<double, 6> rhs{};
  double time_sum = 0;  // s, relative to the first used sensor's reference time
  double squares = 0;
  std::string failures;  // built only when a sensor fails
  for (std::size_t i = 0; i < n; ++i) {
    const RigFrame& frame = frames[i];
    if (!frame.present) continue;
    Result<MotionEstimate> estimate = [&]() -> Result<MotionEstimate> {
      if (frame.moving.empty()) {
        return estimate_motion(frame.points, frame.frame_time_ns, options.sensor, workspace.workspace_);
      }
      auto marked = estimate_and_mark(frame.points, frame.frame_time_ns, frame.moving, workspace.workspace_,
                                      options.sensor, options.moving);
      if (!marked.ok()) return std::move(marked).error();
      return marked->estimate;
    }();
    if (!estimate.ok()) {
      workspace.status_[i] = RigSensorStatus::Failed;
      failures += fmt::format("; sensor {}: {}", i, estimate.error().message());
      continue;
    }
    const MotionEstimate& e = *estimate;
    workspace.estimates_[i] = e;
    if (e.degeneracy == Degeneracy::TooFewPoints || e.degeneracy == Degeneracy::NoConsensus) {
      workspace.status_[i] = RigSensorStatus::Degenerate;
      failures += fmt::format("; sensor {}: {}", i, describe_degeneracy(e));
      continue;
    }
    workspace.status_[i] = RigSensorStatus::Used;
    const SensorVelocity s = in_vehicle_axes(e, poses[i]);
    const Matrix3x6 a = lever(poses[i].translation);
    // normal += Aᵀ·J·A, rhs += Aᵀ·J·w
    std::array<double, 18> ja{};  // J·A
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 6; ++c) {
        for (std::size_t k = 0; k < 3; ++k) ja[r * 6 + c] += s.information[r * 3 + k] * a[k * 6 + c];
      }
    }
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t c = 0; c < 6; ++c) {
        for (std::size_t k = 0; k < 3; ++k) normal[r * 6 + c] += a[k * 6 + r] * ja[k * 6 + c];
      }
      for (std::size_t k = 0; k < 3; ++k) {
        double jw = 0;
        for (std::size_t m = 0; m < 3; ++m) jw += s.information[k * 3 + m] * s.w[m];
        rhs[r] += a[k * 6 + r] * jw;
      }
    }
    if (out.sensor_count == 0) out.time_ns = e.time_ns();
    time_sum += static_cast<double>(e.time_ns() - out.time_ns) * kNsToS;
    out.sensors_used |= std::uint64_t{1} << i;
    ++out.sensor_count;
    out.valid_count += e.valid_count;
    out.static_count += e.static_count;
    squares += e.residual_rms * e.residual_rms * static_cast<double>(e.static_count);
  }
  if (out.sensor_count == 0) {
    std::string reasons;
    for (std::size_t i = 0; i < n; ++i) {
      if (workspace.status_[i] == RigSensorStatus::Missing) reasons += fmt::format("; sensor {}: no frame", i);
    }
    reasons += failures;
    return Error::format("no sensor's frame gives a usable estimate ({})", std::string_view(reasons).substr(2));
  }
  out.time_ns += static_cast<std::int64_t>(std::llround(time_sum / static_cast<double>(out.sensor_count) / kNsToS));
  out.residual_rms = out.static_count > 0 ? std::sqrt(squares / static_cast<double>(out.static_count)) : 0;

  // What the sensors say about ω once v is free: S = N_ωω - N_ωv·N_vv⁻¹·N_vω.
  SymMatrix<3> nvv{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) nvv[i * 3 + j] = normal[i * 6 + j];
  }
  const SymMatrix<3> nvv_inverse = floored_inverse<3>(nvv, 1 / kHugeVariance);
  SymMatrix<3> schur{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double s = normal[(3 + i) * 6 + 3 + j];
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t m = 0; m < 3; ++m)
          s -= normal[(3 + i) * 6 + k] * nvv_inverse[k * 3 + m] * normal[m * 6 + 3 + j];
      }
      schur[i * 3 + j] = s;
    }
  }
  const Eigen3 rotations = symmetric_eigen(schur);
  // The subtraction leaves rounding of the size of N_ωω itself where a
  // rotation is not seen at all; one sensor sees none, whatever the rounding.
  const double rounding = kRelativeRounding * (normal[3 * 6 + 3] + normal[4 * 6 + 4] + normal[5 * 6 + 5]);
  const double min_information = std::fmax(1 / (options.max_angular_sigma * options.max_angular_sigma), rounding);
  std::size_t unobservable = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    if (out.sensor_count < 2 || !(rotations.values[k] >= min_information)) {
      out.unobservable_axes[unobservable++] = rotations.vectors[k];
    }
  }
  out.unobservable_rotations = unobservable;
  for (std::size_t u = 0; u < unobservable; ++u) {  // -N_vv⁻¹·N_vω·u
    Vector3 coupling{};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t k = 0; k < 3; ++k) coupling[i] += normal[i * 6 + 3 + k] * out.unobservable_axes[u][k];
    }
    for (std::size_t i = 0; i < 3; ++i) {
      double v = 0;
      for (std::size_t k = 0; k < 3; ++k) v -= nvv_inverse[i * 3 + k] * coupling[k];
      out.unobservable_velocity[u][i] = v;
    }
  }

  // Each unobservable direction is taken up by the vehicle axis it leans on
  // most (roll for a front and a rear sensor): that axis' rate is pinned to
  // zero and the others are solved. Pinning the direction itself instead
  // would bias the yaw rate and the velocity by the tilt of the baseline
  // (a rear sensor 10 cm higher than the front one, 3 m apart: 0.03 °/s
  // and 7 mm/s at 0.4 rad/s).
  std::array<bool, 3> pinned{};
  std::array<double, 3> leaks{};  // squared sine of each axis' lean on the unobservable rotations
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t u = 0; u < unobservable; ++u)
      leaks[k] += out.unobservable_axes[u][k] * out.unobservable_axes[u][k];
  }
  for (std::size_t u = 0; u < unobservable; ++u) {
    std::size_t most = 3;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!pinned[k] && (most == 3 || leaks[k] > leaks[most])) most = k;
    }
    pinned[most] = true;
  }
  // The solve: x = T·y, T = [[I, 0], [0, E]], E the unpinned axes; unused
  // columns of T are zero and their y held at 0 by a unit diagonal.
  std::array<std::array<double, 6>, 6> t{};  // t[column][row]
  for (std::size_t k = 0; k < 3; ++k) t[k][k] = 1;
  std::size_t next_column = 3;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!pinned[k]) t[next_column++][3 + k] = 1;
  }
  const std::size_t columns = 6 - unobservable;
  SymMatrix<6> reduced{};
  std::array<double, 6> reduced_rhs{};
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) {
      double s = 0;
      for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) s += t[a][r] * normal[r * 6 + c] * t[b][c];
      }
      reduced[a * 6 + b] = s;
    }
    for (std::size_t r = 0; r < 6; ++r) reduced_rhs[a] += t[a][r] * rhs[r];
    if (a >= columns) reduced[a * 6 + a] = 1;
  }
  const SymMatrix<6> reduced_covariance = floored_inverse<6>(reduced, 1 / kHugeVariance);
  std::array<double, 6> y{};
  for (std::size_t a = 0; a < columns; ++a) {
    for (std::size_t b = 0; b < columns; ++b) y[a] += reduced_covariance[a * 6 + b] * reduced_rhs[b];
  }
  std::array<double, 6> x{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t a = 0; a < columns; ++a) x[r] += t[a][r] * y[a];
  }
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) {
      double s = 0;
      for (std::size_t a = 0; a < columns; ++a) {
        for (std::size_t b = 0; b < columns; ++b) s += t[a][r] * reduced_covariance[a * 6 + b] * t[b][c];
      }
      out.covariance[r * 6 + c] = s;
    }
  }

  for (std::size_t k = 0; k < 3; ++k) {
    out.velocity[k] = x[k];
    const double variance = out.covariance[(3 + k) * 6 + 3 + k];
    out.angular_observable[k] = !pinned[k] && leaks[k] <= options.axis_tolerance * options.axis_tolerance &&
                                variance <= options.max_angular_sigma * options.max_angular_sigma;
    out.angular_velocity[k] = out.angular_observable[k] ? x[3 + k] : std::numeric_limits<double>::quiet_NaN();
    if (pinned[k]) out.covariance[(3 + k) * 6 + 3 + k] += kHugeVariance;
  }

  // The linear velocity: as sure as the single estimate demands.
  SymMatrix<3> cvv{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) cvv[i * 3 + j] = out.covariance[i * 6 + j];
  }
  const Eigen3 velocity_spread = symmetric_eigen(cvv);
  if (velocity_spread.values[2] > options.sensor.max_velocity_sigma * options.sensor.max_velocity_sigma) {
    out.degeneracy = Degeneracy::WeakGeometry;
    out.weak_direction = velocity_spread.vectors[2];
  }

  // How well one rigid motion explains every sensor's velocity.
  for (std::size_t i = 0; i < n; ++i) {
    if (workspace.status_[i] != RigSensorStatus::Used) continue;
    out.consistency_chi2 +=
        weighted_square(in_vehicle_axes(*workspace.estimates_[i], poses[i]), lever(poses[i].translation), x);
  }
  const std::size_t unknowns = columns;
  out.consistency_dof = 3 * out.sensor_count > unknowns ? 3 * out.sensor_count - unknowns : 0;
  return out;
}

}  // namespace halvex::motion
