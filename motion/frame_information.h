// What one frame's static points say about the sensor's velocity and
// acceleration at the frame's reference time, in information form, so that
// frames can be fitted jointly without keeping their points (MotionTracker).
#pragma once

#include <array>
#include <cstdint>

#include "motion/motion.h"

namespace halvex::motion::detail {

// The least-squares normal equations of the frame's gated static points in
// θ = (v, a) at the reference time, each point weighted by 1/σ² (σ the
// frame's residual noise): matrix·θ = vector at the best fit, and the
// inverse of matrix is θ's covariance.
struct FrameInformation {
  std::array<double, 36> matrix{};  // row-major 6x6
  std::array<double, 6> vector{};
  double variance = 0;  // σ², (m/s)²
  bool ok = false;      // false: the frame gave no fit to combine
};

// estimate_motion, and, when `information` is not null, the frame's
// information (one pass over the points either way).
Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options, MotionWorkspace& workspace,
                                       FrameInformation* information);

}  // namespace halvex::motion::detail
