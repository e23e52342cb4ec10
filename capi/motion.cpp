// The motion layer for C callers: HalvexPoint arrays are read and moved in
// place through the layer's point views (HalvexPoint has PointDataWrapper's
// layout), so nothing is copied. Failures are codes, with the cause's text
// kept per thread for halvex_motion_last_error.
#include "halvex/motion.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "capi/entry_point.h"
#include "capi/rig_motion_entry.h"
#include "motion/motion.h"
#include "motion/moving_rule.h"
#include "motion/rig_motion.h"
#include "motion/tracker.h"

namespace {

namespace motion = halvex::motion;

// The build stops here if HalvexPoint's size or any field offset drifts from PointDataWrapper's,
// so a caller's array is never read through a view with shifted fields.
static_assert(sizeof(HalvexPoint) == sizeof(halvex::PointDataWrapper));
static_assert(offsetof(HalvexPoint, time_offset_ns) == offsetof(halvex::PointDataWrapper, nanosecs_since_frame));
static_assert(offsetof(HalvexPoint, x) == offsetof(halvex::PointDataWrapper, x));
static_assert(offsetof(HalvexPoint, y) == offsetof(halvex::PointDataWrapper, y));
static_assert(offsetof(HalvexPoint, z) == offsetof(halvex::PointDataWrapper, z));
static_assert(offsetof(HalvexPoint, radial_velocity) == offsetof(halvex::PointDataWrapper, radial_vel));
static_assert(offsetof(HalvexPoint, drop_reason) == offsetof(halvex::PointDataWrapper, drop_reason));
// The caller's bool masks are written through std::span<bool>, so this pins bool at one byte per
// mask entry.
static_assert(sizeof(bool) == 1);

// Each thread owns its own copy, so a failure on one thread never overwrites the text another
// thread is about to read.
thread_local std::string last_error_text;
// Points either into last_error_text or at a string literal. It starts as an empty string and
// stays valid until the next failure on the same thread.
thread_local const char* last_error = "";

// Records the cause of a failure for halvex_motion_last_error and returns its code.
std::int32_t fail(std::int32_t code, const std::string& text) noexcept {
  // Copying the text can throw bad_alloc. The catch keeps the function noexcept and still leaves a
  // readable message, pointing at a literal instead of the buffer.
  try {
    last_error_text = text;
    last_error = last_error_text.c_str();
  } catch (...) {
    last_error = "out of memory";
  }
  // The code passes through unchanged, so callers write `return fail(code, text);` in one step.
  return code;
}

// Runs a body inside the fence; an exception becomes HALVEX_MOTION_ERROR_INTERNAL.
template <typename Body>
std::int32_t entry(Body&& body) noexcept {
  // fenced turns any exception from the body into the given code.
  const std::int32_t code = halvex::capi::fenced(HALVEX_MOTION_ERROR_INTERNAL, body);
  // Any INTERNAL result gets this fixed text, because a throw may have happened before fail ever
  // stored a message.
  if (code == HALVEX_MOTION_ERROR_INTERNAL) last_error = "out of memory or an unexpected failure";
  return code;
}

// This relies on the layout checks above.
motion::PointView view(const HalvexPoint* points, std::size_t count) { return motion::PointView(points, count); }

// Reads exactly three doubles, so v must point at three or more.
bool finite3(const double* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The acceleration value is cast without a range check. estimate_options checks it before calling
// this.
motion::EstimateOptions to_cpp(const HalvexMotionOptions& o) {
  motion::EstimateOptions out;
  out.acceleration = static_cast<motion::AccelerationModel>(o.acceleration);
  // When the flag is clear, the default reference offset stays in place and the caller's
  // reference_offset_ns is ignored.
  if (o.has_reference_offset) out.reference_offset_ns = o.reference_offset_ns;
  out.acceleration_significance = o.acceleration_significance;
  // A negative int would wrap to a huge size_t here; the C field's type decides whether that can
  // happen.
  out.min_valid_points = static_cast<std::size_t>(o.min_valid_points);
  out.max_velocity_sigma = o.max_velocity_sigma;
  out.min_direction_spread = o.min_direction_spread;
  out.consensus_threshold = o.consensus_threshold;
  out.static_sigmas = o.static_sigmas;
  out.noise_floor = o.noise_floor;
  return out;
}

// This is the inverse of to_cpp. An absent reference offset becomes has_reference_offset false
// with reference_offset_ns 0.
HalvexMotionOptions to_c(const motion::EstimateOptions& o) {
  HalvexMotionOptions out{};
  out.acceleration = static_cast<std::int32_t>(o.acceleration);
  out.has_reference_offset = o.reference_offset_ns.has_value();
  out.reference_offset_ns = o.reference_offset_ns.value_or(0);
  out.acceleration_significance = o.acceleration_significance;
  out.min_valid_points = o.min_valid_points;
  out.max_velocity_sigma = o.max_velocity_sigma;
  out.min_direction_spread = o.min_direction_spread;
  out.consensus_threshold = o.consensus_threshold;
  out.static_sigmas = o.static_sigmas;
  out.noise_floor = o.noise_floor;
  return out;
}

// The fit's figures a sensor's and a rig's estimate share, into either C struct.
template <typename Estimate, typename C>
void copy_fit(const Estimate& e, C& out) {
  out.valid_count = e.valid_count;
  out.static_count = e.static_count;
  out.residual_rms = e.residual_rms;
  out.degenerate = e.degenerate();
  out.degeneracy = static_cast<std::int32_t>(e.degeneracy);
  // The copy size comes from the C array, so the C++ weak_direction must hold at least as many
  // doubles.
  std::memcpy(out.weak_direction, e.weak_direction.data(), sizeof out.weak_direction);
}

// Starts from zero. When the estimate has no acceleration, both acceleration arrays stay zero and
// has_acceleration is false.
HalvexMotion to_c(const motion::MotionEstimate& e) {
  HalvexMotion out{};
  std::memcpy(out.velocity, e.velocity.data(), sizeof out.velocity);
  std::memcpy(out.covariance, e.covariance.data(), sizeof out.covariance);
  out.has_acceleration = e.acceleration.has_value();
  if (e.acceleration) {
    std::memcpy(out.acceleration, e.acceleration->data(), sizeof out.acceleration);
    std::memcpy(out.acceleration_covariance, e.acceleration_covariance.data(), sizeof out.acceleration_covariance);
  }
  out.frame_time_ns = e.frame_time_ns;
  out.reference_offset_ns = e.reference_offset_ns;
  // time_ns is computed by the estimate, not copied from a field, so it follows from frame_time_ns
  // and reference_offset_ns.
  out.time_ns = e.time_ns();
  copy_fit(e, out);
  return out;
}

// The parts of a caller's motion that the mask and deskew use, checked.
bool to_cpp(const HalvexMotion& m, motion::MotionEstimate& out) {
  // Only velocity, acceleration (when flagged) and residual_rms are tested; covariance is copied
  // as given. The test runs before any write, so on false `out` is left untouched.
  if (!finite3(m.velocity) || (m.has_acceleration && !finite3(m.acceleration)) || !std::isfinite(m.residual_rms)) {
    return false;
  }
  std::memcpy(out.velocity.data(), m.velocity, sizeof m.velocity);
  std::memcpy(out.covariance.data(), m.covariance, sizeof m.covariance);
  if (m.has_acceleration) {
    out.acceleration.emplace();
    std::memcpy(out.acceleration->data(), m.acceleration, sizeof m.acceleration);
  }
  out.frame_time_ns = m.frame_time_ns;
  out.reference_offset_ns = m.reference_offset_ns;
  out.residual_rms = m.residual_rms;
  return true;
}

// The caller's estimate options (null: the defaults), or the code of what is wrong with them.
std::int32_t estimate_options(const HalvexMotionOptions* options, std::size_t count, motion::EstimateOptions& out) {
  // The point limit is checked before the options. Callers with no frame yet, the rig and the
  // tracker, pass 0 to skip it.
  if (count > HALVEX_FRAME_MAX_POINTS) {
    return fail(HALVEX_MOTION_ERROR_TOO_MANY_POINTS,
                "the frame has " + std::to_string(count) + " points, more than 4194304");
  }
  // Resetting first means null options give the defaults, and no earlier contents of `out` survive
  // into the result.
  out = motion::EstimateOptions{};
  if (options == nullptr) return HALVEX_MOTION_OK;
  // This range check is what makes the unchecked enum cast in to_cpp valid.
  if (options->acceleration < HALVEX_MOTION_ACCELERATION_AUTO ||
      options->acceleration > HALVEX_MOTION_ACCELERATION_ALWAYS) {
    return fail(HALVEX_MOTION_ERROR_BAD_OPTION,
                "option acceleration has no value " + std::to_string(options->acceleration));
  }
  out = to_cpp(*options);
  return HALVEX_MOTION_OK;
}

// Null gives every default. The threshold is set only when has_threshold is true; otherwise the C
// threshold value is ignored.
motion::MovingOptions moving_options_of(const HalvexMovingOptions* options) {
  motion::MovingOptions out;
  if (options == nullptr) return out;
  out.sigmas = options->sigmas;
  out.min_threshold = options->min_threshold;
  out.range_coefficient = options->range_coefficient;
  if (options->has_threshold) out.threshold = options->threshold;
  out.include_uncertainty = options->include_uncertainty;
  return out;
}

// Why an estimate failed, as a code: the C++ layer says it in words only.
std::int32_t estimate_failure(const HalvexPoint* points, std::size_t count) {
  // Order of blame: the first valid point with a non-finite field gives NOT_FINITE; an empty frame
  // gives EMPTY_FRAME; if some point is valid, the options are blamed; if none is,
  // NO_VALID_POINTS. For example, three dropped points give NO_VALID_POINTS, while three points
  // with one finite valid point give BAD_OPTION.
  bool any_valid = false;
  for (std::size_t i = 0; i < count; ++i) {
    const HalvexPoint& p = points[i];
    // Dropped points skip the finiteness test, so a NaN in a dropped point never yields
    // NOT_FINITE.
    if (p.drop_reason != halvex::kDropReasonSuccess) continue;
    any_valid = true;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.radial_velocity)) {
      return HALVEX_MOTION_ERROR_NOT_FINITE;
    }
  }
  // With count 0 the loop above does nothing, so this check is reached with any_valid false.
  if (count == 0) return HALVEX_MOTION_ERROR_EMPTY_FRAME;
  return any_valid ? HALVEX_MOTION_ERROR_BAD_OPTION : HALVEX_MOTION_ERROR_NO_VALID_POINTS;
}

HalvexRigMotion to_c(const motion::RigMotionEstimate& e) {
  HalvexRigMotion out{};
  std::memcpy(out.velocity, e.velocity.data(), sizeof out.velocity);
  std::memcpy(out.angular_velocity, e.angular_velocity.data(), sizeof out.angular_velocity);
  std::memcpy(out.covariance, e.covariance.data(), sizeof out.covariance);
  for (std::size_t k = 0; k < 3; ++k) out.angular_observable[k] = e.angular_observable[k];
  out.unobservable_rotations = static_cast<std::int32_t>(e.unobservable_rotations);
  // Only the first unobservable_rotations axes and velocities are copied, three doubles each. For
  // example, 2 rotations fill 6 doubles of each array and the rest stay zero.
  for (std::size_t k = 0; k < e.unobservable_rotations; ++k) {
    std::memcpy(out.unobservable_axes + 3 * k, e.unobservable_axes[k].data(), 3 * sizeof(double));
    std::memcpy(out.unobservable_velocity + 3 * k, e.unobservable_velocity[k].data(), 3 * sizeof(double));
  }
  out.time_ns = e.time_ns;
  out.sensors_used = e.sensors_used;
  out.sensor_count = e.sensor_count;
  copy_fit(e, out);
  out.consistency_chi2 = e.consistency_chi2;
  out.consistency_dof = e.consistency_dof;
  return out;
}

// The arguments the entries that write a moving mask share: a motion, the
// points and a mask of one entry per point.
std::int32_t check_mask_arguments(const void* motion, const HalvexPoint* points, std::size_t count, const bool* moving,
                                  std::size_t moving_length) {
  // The checks run in order: motion, points, mask, then length. A null pointer is accepted only
  // when its length is 0. For example, count 5 with moving_length 4 gives LENGTH_MISMATCH.
  if (motion == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null");
  if (points == nullptr && count != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "points is null");
  if (moving == nullptr && moving_length != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "moving is null");
  if (moving_length != count) {
    return fail(HALVEX_MOTION_ERROR_LENGTH_MISMATCH,
                "the mask has " + std::to_string(moving_length) + " entries for " + std::to_string(count) + " points");
  }
  return HALVEX_MOTION_OK;
}

}  // namespace

// Validates every argument and pose before estimating. Each present frame is wrapped without
// copying, and the caller's masks are passed through as spans.
std::int32_t halvex::capi::estimate_rig_motion(const HalvexPose* poses, std::size_t pose_count, const char* poses_name,
                                               const HalvexRigFrame* const* frames, std::size_t frame_count,
                                               const HalvexRigMotionOptions* options,
                                               HalvexRigMotion* motion) noexcept {
  return entry([&]() -> std::int32_t {
    if (motion == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null");
    // poses_name lets each caller name its own argument in the message;
    // halvex_motion_estimate_poses passes "poses".
    if (poses == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, std::string(poses_name) + " is null");
    if (frames == nullptr && frame_count != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "frames is null");
    if (frame_count != pose_count) {
      return fail(HALVEX_MOTION_ERROR_LENGTH_MISMATCH,
                  std::to_string(frame_count) + " frames for " + std::to_string(pose_count) + " sensors");
    }
    // This rejects a zero sensor count, which the null check on frames above lets through.
    if (pose_count == 0 || pose_count > motion::kMaxRigMotionSensors) {
      return fail(HALVEX_MOTION_ERROR_BAD_OPTION, std::to_string(pose_count) + " sensors; a rig has 1 to 64");
    }
    motion::RigMotionOptions cpp_options;
    if (options != nullptr) {
      // Point count 0 skips the frame limit here; each frame's own count is checked in the loop
      // below.
      if (const std::int32_t code = estimate_options(&options->sensor, 0, cpp_options.sensor);
          code != HALVEX_MOTION_OK) {
        return code;
      }
      cpp_options.moving = moving_options_of(&options->moving);
      cpp_options.max_angular_sigma = options->max_angular_sigma;
      cpp_options.axis_tolerance = options->axis_tolerance;
    }
    // Fixed arrays avoid allocation. Only the first pose_count entries are filled and passed on
    // through spans.
    std::array<motion::Pose, motion::kMaxRigMotionSensors> cpp_poses{};
    std::array<motion::RigFrame, motion::kMaxRigMotionSensors> cpp_frames{};
    for (std::size_t i = 0; i < pose_count; ++i) {
      const HalvexPose& p = poses[i];
      for (std::size_t k = 0; k < 3; ++k) cpp_poses[i].translation[k] = p.translation[k];
      for (std::size_t k = 0; k < 4; ++k) cpp_poses[i].rotation[k] = p.quaternion[k];
      const motion::Quaternion& q = cpp_poses[i].rotation;
      // The norm is taken from the copied rotation, so it measures exactly what the estimator will
      // use.
      const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      // Written as `!(... <= 1e-6)` so that a NaN norm also fails. For example, the quaternion
      // (0,0,0,2) has norm 2 and gives BAD_POSE.
      if (!finite3(p.translation) || !(std::fabs(norm - 1) <= 1e-6)) {
        return fail(HALVEX_MOTION_ERROR_BAD_POSE,
                    "sensor " + std::to_string(i) + ": the pose is not finite or its quaternion not of unit norm");
      }
      const HalvexRigFrame* f = frames[i];
      // The pose is still checked for a sensor without a frame. That sensor's RigFrame stays
      // value-initialised, unlike present frames, whose first member is set to true.
      if (f == nullptr) continue;
      if (f->points == nullptr && f->count != 0) {
        return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "sensor " + std::to_string(i) + ": points is null");
      }
      if (f->count > HALVEX_FRAME_MAX_POINTS) {
        return fail(HALVEX_MOTION_ERROR_TOO_MANY_POINTS, "sensor " + std::to_string(i) + ": the frame has " +
                                                             std::to_string(f->count) + " points, more than 4194304");
      }
      // With no mask the span is empty; otherwise the mask is taken to hold f->count entries.
      cpp_frames[i] = {true, view(f->points, f->count), f->frame_time_ns,
                       f->moving == nullptr ? std::span<bool>() : std::span<bool>(f->moving, f->count)};
    }
    // The workspace is kept outside the call so that, after a failure, its size can show how far
    // the estimator got.
    motion::RigMotionWorkspace workspace;
    const auto estimate = motion::estimate_rig_motion(std::span(cpp_frames).first(pose_count),
                                                      std::span(cpp_poses).first(pose_count), cpp_options, workspace);
    if (!estimate) {
      // Options are checked before any frame is looked at; after that, only the frames can fail.
      const bool options_wrong = workspace.size() == 0;
      return fail(options_wrong ? HALVEX_MOTION_ERROR_BAD_OPTION : HALVEX_MOTION_ERROR_NO_USABLE_SENSOR,
                  estimate.error().chain());
    }
    *motion = to_c(*estimate);
    return HALVEX_MOTION_OK;
  });
}

// A tracker and the buffers its frames reuse.
struct HalvexMotionTracker {
  motion::MotionTracker tracker;
  motion::MotionWorkspace workspace;
};

extern "C" {

// This entry is not fenced; only the null check can fail, and it never reaches the estimator.
HALVEX_EXPORT int32_t halvex_motion_default_options(HalvexMotionOptions* options) {
  if (options == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "options is null");
  *options = to_c(motion::EstimateOptions{});
  return HALVEX_MOTION_OK;
}

HALVEX_EXPORT int32_t halvex_motion_default_moving_options(HalvexMovingOptions* options) {
  if (options == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "options is null");
  // The initialiser is positional, so its order must match HalvexMovingOptions. has_threshold is
  // false and threshold is 0.0.
  const motion::MovingOptions d;
  *options = HalvexMovingOptions{d.sigmas, d.min_threshold, d.range_coefficient, false, 0.0, d.include_uncertainty};
  return HALVEX_MOTION_OK;
}

HALVEX_EXPORT int32_t halvex_motion_estimate(const HalvexPoint* points, size_t count, int64_t frame_time_ns,
                                             const HalvexMotionOptions* options, HalvexMotion* motion) {
  return entry([&]() -> std::int32_t {
    if (motion == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null");
    // A null points pointer with count 0 reaches the estimator as an empty view, and its failure
    // is reported as EMPTY_FRAME.
    if (points == nullptr && count != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "points is null");
    motion::EstimateOptions cpp_options;
    if (const std::int32_t code = estimate_options(options, count, cpp_options); code != HALVEX_MOTION_OK) {
      return code;
    }
    const auto estimate = motion::estimate_motion(view(points, count), frame_time_ns, cpp_options);
    // The C++ error gives only text, so the code is inferred from the points while the text is
    // kept for halvex_motion_last_error.
    if (!estimate) return fail(estimate_failure(points, count), estimate.error().chain());
    *motion = to_c(*estimate);
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT int32_t halvex_motion_estimate_and_mark(const HalvexPoint* points, size_t count, int64_t frame_time_ns,
                                                      const HalvexMotionOptions* options,
                                                      const HalvexMovingOptions* moving_options, HalvexMotion* motion,
                                                      bool* moving, size_t moving_length, size_t* moving_count) {
  return entry([&]() -> std::int32_t {
    if (const std::int32_t code = check_mask_arguments(motion, points, count, moving, moving_length);
        code != HALVEX_MOTION_OK) {
      return code;
    }
    motion::EstimateOptions cpp_options;
    if (const std::int32_t code = estimate_options(options, count, cpp_options); code != HALVEX_MOTION_OK) {
      return code;
    }
    const motion::MovingOptions cpp_moving = moving_options_of(moving_options);
    motion::MotionWorkspace workspace;
    // The mask is written straight into the caller's `moving`, one entry per point.
    const auto marked = motion::estimate_and_mark(view(points, count), frame_time_ns, std::span<bool>(moving, count),
                                                  workspace, cpp_options, cpp_moving);
    if (!marked) {
      // The moving options are checked again only to tell an option failure apart from a failure
      // caused by the points.
      const bool bad_moving_option = !halvex::motion::detail::check_moving_options(cpp_moving);
      return fail(bad_moving_option ? HALVEX_MOTION_ERROR_BAD_OPTION : estimate_failure(points, count),
                  marked.error().chain());
    }
    *motion = to_c(marked->estimate);
    // moving_count is optional; null skips it.
    if (moving_count != nullptr) *moving_count = marked->moving_count;
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT int32_t halvex_motion_moving_mask(const HalvexPoint* points, size_t count, const HalvexMotion* motion,
                                                const HalvexMovingOptions* options, bool* moving, size_t moving_length,
                                                size_t* moving_count) {
  return entry([&]() -> std::int32_t {
    if (const std::int32_t code = check_mask_arguments(motion, points, count, moving, moving_length);
        code != HALVEX_MOTION_OK) {
      return code;
    }
    motion::MotionEstimate estimate;
    // The caller's motion is checked for finite values before marking; any failure of mark_moving
    // after that is reported as BAD_OPTION.
    if (!to_cpp(*motion, estimate)) {
      return fail(HALVEX_MOTION_ERROR_NOT_FINITE, "the motion holds a non-finite velocity, acceleration or noise");
    }
    const motion::MovingOptions cpp_options = moving_options_of(options);
    const auto marked = motion::mark_moving(view(points, count), estimate, std::span<bool>(moving, count), cpp_options);
    if (!marked) return fail(HALVEX_MOTION_ERROR_BAD_OPTION, marked.error().chain());
    if (moving_count != nullptr) *moving_count = *marked;
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT int32_t halvex_motion_deskew(const HalvexPoint* points, size_t count, const HalvexMotion* motion,
                                           const double* angular_velocity, HalvexPoint* out, size_t out_length) {
  return entry([&]() -> std::int32_t {
    if (motion == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null");
    if (points == nullptr && count != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "points is null");
    if (out == nullptr && out_length != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "out is null");
    if (out_length != count) {
      return fail(HALVEX_MOTION_ERROR_LENGTH_MISMATCH,
                  "the output has room for " + std::to_string(out_length) + " points, not " + std::to_string(count));
    }
    motion::MotionEstimate estimate;
    if (!to_cpp(*motion, estimate)) {
      return fail(HALVEX_MOTION_ERROR_NOT_FINITE, "the motion holds a non-finite velocity, acceleration or noise");
    }
    motion::DeskewOptions cpp_options;
    // angular_velocity is optional. When given, it must point at three finite doubles.
    if (angular_velocity != nullptr) {
      if (!finite3(angular_velocity)) {
        return fail(HALVEX_MOTION_ERROR_NOT_FINITE, "the angular velocity holds a non-finite value");
      }
      cpp_options.angular_velocity = motion::Vector3{angular_velocity[0], angular_velocity[1], angular_velocity[2]};
    }
    // An empty frame succeeds only after every argument check has passed, and nothing is written.
    if (count == 0) return HALVEX_MOTION_OK;
    const halvex::Status moved =
        motion::deskew(view(points, count), motion::MutablePointView(out, count), estimate, cpp_options);
    // Any deskew failure is reported as NOT_FINITE.
    if (!moved) return fail(HALVEX_MOTION_ERROR_NOT_FINITE, moved.error().chain());
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT int32_t halvex_motion_tracker_create(const HalvexMotionOptions* options, int64_t max_gap_ns,
                                                   HalvexMotionTracker** tracker) {
  return entry([&]() -> std::int32_t {
    if (tracker == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "tracker is null");
    motion::TrackerOptions cpp_options;
    // Point count 0 skips the frame limit; each frame added later is checked in
    // halvex_motion_tracker_add.
    if (const std::int32_t code = estimate_options(options, 0, cpp_options.estimate); code != HALVEX_MOTION_OK) {
      return code;
    }
    if (max_gap_ns < 0) {
      return fail(HALVEX_MOTION_ERROR_BAD_OPTION, "option max_gap_ns must be >= 0, not " + std::to_string(max_gap_ns));
    }
    cpp_options.max_gap_ns = max_gap_ns;
    *tracker = new HalvexMotionTracker{motion::MotionTracker(cpp_options), motion::MotionWorkspace()};
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT int32_t halvex_motion_tracker_add(HalvexMotionTracker* tracker, const HalvexPoint* points, size_t count,
                                                int64_t frame_time_ns, uint64_t frame_index, HalvexMotion* motion,
                                                HalvexMotion* single_frame, int32_t* frames) {
  return entry([&]() -> std::int32_t {
    if (tracker == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "tracker is null");
    if (motion == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null");
    if (points == nullptr && count != 0) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "points is null");
    // Checked here directly, since this entry parses no options that would check it.
    if (count > HALVEX_FRAME_MAX_POINTS) {
      return fail(HALVEX_MOTION_ERROR_TOO_MANY_POINTS,
                  "the frame has " + std::to_string(count) + " points, more than 4194304");
    }
    // The tracker's own workspace is reused across frames, so each call depends on the frames
    // added since the last reset.
    const auto tracked = tracker->tracker.add(view(points, count), frame_time_ns, frame_index, tracker->workspace);
    if (!tracked) return fail(estimate_failure(points, count), tracked.error().chain());
    *motion = to_c(tracked->estimate);
    // single_frame and frames are optional outputs; null skips them.
    if (single_frame != nullptr) *single_frame = to_c(tracked->single_frame);
    if (frames != nullptr) *frames = tracked->frames;
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT int32_t halvex_motion_tracker_reset(HalvexMotionTracker* tracker) {
  return entry([&]() -> std::int32_t {
    if (tracker == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "tracker is null");
    // Only the tracker's state is reset; the workspace buffers are kept for reuse.
    tracker->tracker.reset();
    return HALVEX_MOTION_OK;
  });
}

HALVEX_EXPORT void halvex_motion_tracker_free(HalvexMotionTracker* tracker) {
  // Deleting null does nothing. fenced keeps any exception from the destructor inside the library.
  halvex::capi::fenced([&] { delete tracker; });
}

HALVEX_EXPORT int32_t halvex_motion_default_rig_options(HalvexRigMotionOptions* options) {
  if (options == nullptr) return fail(HALVEX_MOTION_ERROR_NULL_ARGUMENT, "options is null");
  const motion::RigMotionOptions d;
  HalvexRigMotionOptions out{};
  out.sensor = to_c(d.sensor);
  // The moving part comes from the C defaults function, which builds from a fresh MovingOptions.
  // Its result is ignored because the pointer is never null.
  halvex_motion_default_moving_options(&out.moving);
  out.max_angular_sigma = d.max_angular_sigma;
  out.axis_tolerance = d.axis_tolerance;
  *options = out;
  return HALVEX_MOTION_OK;
}

HALVEX_EXPORT int32_t halvex_motion_estimate_poses(const HalvexPose* poses, const HalvexRigFrame* const* frames,
                                                   size_t count, const HalvexRigMotionOptions* options,
                                                   HalvexRigMotion* motion) {
  // One count serves both poses and frames, so the length check in estimate_rig_motion can never
  // fail from here.
  return halvex::capi::estimate_rig_motion(poses, count, "poses", frames, count, options, motion);
}

HALVEX_EXPORT const char* halvex_motion_error_string(int32_t code) {
  // Every text is a string literal, so the pointer stays valid forever and must not be freed.
  // Unknown codes get the default text.
  switch (code) {
    case HALVEX_MOTION_OK:
      return "success";
    case HALVEX_MOTION_ERROR_NULL_ARGUMENT:
      return "a required argument is null";
    case HALVEX_MOTION_ERROR_LENGTH_MISMATCH:
      return "an output array's length differs from the point count";
    case HALVEX_MOTION_ERROR_NOT_FINITE:
      return "a valid point, the motion or an argument holds NaN or infinity";
    case HALVEX_MOTION_ERROR_EMPTY_FRAME:
      return "the frame has no points";
    case HALVEX_MOTION_ERROR_NO_VALID_POINTS:
      return "the frame has no valid points";
    case HALVEX_MOTION_ERROR_BAD_OPTION:
      return "an option is out of its range";
    case HALVEX_MOTION_ERROR_INTERNAL:
      return "out of memory or an unexpected failure";
    case HALVEX_MOTION_ERROR_TOO_MANY_POINTS:
      return "the frame has more than 4194304 points";
    case HALVEX_MOTION_ERROR_NO_USABLE_SENSOR:
      return "no sensor's frame gives a usable estimate";
    case HALVEX_MOTION_ERROR_BAD_POSE:
      return "a pose is not finite or its quaternion not of unit norm";
    default:
      return "unknown result code";
  }
}

// Successes never clear this, so it is meaningful only right after a failing call on the same
// thread.
HALVEX_EXPORT const char* halvex_motion_last_error(void) { return last_error; }

HALVEX_EXPORT const char* halvex_motion_degeneracy_string(int32_t degeneracy) {
  // Accepts 0 through NoConsensus's value; anything else gets the fallback text.
  if (degeneracy < 0 || degeneracy > static_cast<std::int32_t>(motion::Degeneracy::NoConsensus)) {
    return "unknown degeneracy";
  }
  return motion::to_string(static_cast<motion::Degeneracy>(degeneracy)).data();
}

}  // extern "C"
