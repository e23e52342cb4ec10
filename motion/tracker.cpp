// The two-frame window of MotionTracker: the older frame's normal
// equations moved to the newer reference time and added to the newer's.
#include "motion/tracker.h"

#include <algorithm>
#include <cmath>

#include "motion/small_matrix.h"

namespace halvex::motion {

namespace {

// Reference times are in nanoseconds but the motion model's dt is in seconds: a 100'000'000 ns gap
// becomes dt = 0.1.
constexpr double kNsToS = 1e-9;

// The information about θ_old = (v_old, a) as information about
// θ = (v, a) at `dt` seconds later: θ_old = T·θ with v_old = v − dt·a, so
// the matrix becomes Tᵀ·M·T and the vector Tᵀ·b.
void move_forward(const detail::FrameInformation& old, double dt, SymMatrix<6>& matrix, std::array<double, 6>& vector) {
  // T starts as the 6x6 identity in row-major storage (element i*6+j), held in a SymMatrix buffer
  // although T itself is not symmetric.
  SymMatrix<6> t{};
  for (std::size_t i = 0; i < 6; ++i) t[i * 6 + i] = 1;
  // The −dt block in rows 0–2, columns 3–5 gives v_old = v − dt·a; with dt = 0.1 row 0 reads (1,
  // 0, 0, −0.1, 0, 0).
  for (std::size_t i = 0; i < 3; ++i) t[i * 6 + i + 3] = -dt;
  SymMatrix<6> mt{};  // M·T
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      for (std::size_t k = 0; k < 6; ++k) mt[i * 6 + j] += old.matrix[i * 6 + k] * t[k * 6 + j];
    }
  }
  // Reading T as t[k*6+i] takes its column i, which is row i of Tᵀ; each output element is zeroed
  // first, so the result does not depend on what the caller's buffers held.
  for (std::size_t i = 0; i < 6; ++i) {
    vector[i] = 0;
    for (std::size_t k = 0; k < 6; ++k) vector[i] += t[k * 6 + i] * old.vector[k];
    for (std::size_t j = 0; j < 6; ++j) {
      matrix[i * 6 + j] = 0;
      for (std::size_t k = 0; k < 6; ++k) matrix[i * 6 + j] += t[k * 6 + i] * mt[k * 6 + j];
    }
  }
}

}  // namespace

Result<TrackedEstimate> MotionTracker::add(const PointView& points, std::int64_t frame_time_ns,
                                           std::uint64_t frame_index, MotionWorkspace& workspace) {
  if (options_.max_gap_ns < 0) {
    return Error::format("option max_gap_ns must be >= 0, not {}", options_.max_gap_ns);
  }
  detail::FrameInformation information;
  auto single = detail::estimate_motion(points, frame_time_ns, options_.estimate, workspace, &information);
  if (!single) {
    // A failed fit also forgets the stored frame, so the next add cannot combine across it.
    reset();
    return std::move(single).error();
  }
  // Both estimates start as the single-frame result with frames = 1; only a successful joint solve
  // below overwrites `estimate`.
  TrackedEstimate out{*single, *single, 1};
  const std::int64_t time_ns = single->time_ns();
  const bool usable = information.ok && !single->degenerate();
  // The time must be strictly later and at most max_gap_ns later: with the default 250'000'000 ns,
  // frames at 1.0 s and 1.1 s combine, while a repeated time never does.
  const bool consecutive = previous_ && frame_index == previous_->index + 1 && time_ns > previous_->time_ns &&
                           time_ns - previous_->time_ns <= options_.max_gap_ns;
  if (usable && consecutive) {
    SymMatrix<6> matrix{};
    std::array<double, 6> vector{};
    move_forward(previous_->information, static_cast<double>(time_ns - previous_->time_ns) * kNsToS, matrix, vector);
    for (std::size_t i = 0; i < 36; ++i) matrix[i] += information.matrix[i];
    for (std::size_t i = 0; i < 6; ++i) vector[i] += information.vector[i];
    SymMatrix<6> covariance{};
    // When the joint matrix does not invert, the single-frame estimate is returned with frames =
    // 1, yet the frame is still stored below.
    if (invert_spd<6>(matrix, covariance, 1e-14)) {
      MotionEstimate& e = out.estimate;
      Vector3 acceleration{};
      // The solution is covariance·vector: rows 0–2 give the velocity and rows 3–5 the
      // acceleration, and the diagonal 3x3 blocks give their covariances.
      for (std::size_t i = 0; i < 3; ++i) {
        e.velocity[i] = 0;
        for (std::size_t j = 0; j < 6; ++j) {
          e.velocity[i] += covariance[i * 6 + j] * vector[j];
          acceleration[i] += covariance[(i + 3) * 6 + j] * vector[j];
        }
        for (std::size_t j = 0; j < 3; ++j) {
          e.covariance[i * 3 + j] = covariance[i * 6 + j];
          e.acceleration_covariance[i * 3 + j] = covariance[(i + 3) * 6 + j + 3];
        }
      }
      e.acceleration = acceleration;
      const Eigen3 eigen = symmetric_eigen(e.covariance);
      e.weak_direction = eigen.vectors[2];
      // Negative eigenvalues from rounding are clamped to zero, and the negated comparison also
      // flags a NaN sigma; the single frame's degeneracy is never cleared here.
      if (!(std::sqrt(std::max(eigen.values[2], 0.0)) <= options_.estimate.max_velocity_sigma)) {
        e.degeneracy = Degeneracy::WeakGeometry;
      }
      out.frames = 2;
    }
  }
  // Only the newest frame's own equations are kept, never the joint ones, so each combination
  // spans exactly two frames.
  if (usable) {
    previous_ = Previous{information, time_ns, frame_index};
  } else {
    reset();
  }
  return out;
}

}  // namespace halvex::motion
