// The sensor's velocity from consecutive frames fitted jointly: the
// velocity at the newest frame's reference time and one constant
// acceleration over the last two frames.
//
// Why two frames: a sensor that sweeps azimuth in time sees a forward
// acceleration within one frame much as it sees a lateral velocity, so a
// single frame either ignores the acceleration (biased) or fits it (the
// lateral velocity then several cm/s uncertain at 2 cm/s noise). Across two
// frames the acceleration shows as the change of the well-seen forward
// velocity between the reference times (and, with alternating sweeps, with
// the opposite sign against azimuth), which pins it down and frees the
// lateral velocity.
//
// Why a window of two frames in information form rather than a Kalman
// filter over all frames: each frame's static points are summarised
// exactly by their least-squares normal equations in (v, a) (6x6, see
// FrameInformation), and moving the older frame's equations to the newer
// reference time under constant acceleration is a linear change of
// variables. The sum is the joint least-squares fit of both frames' points,
// with no extra pass over them, no process noise to tune, and a covariance
// that is honest as long as the acceleration is constant over about two
// frames. A filter with a long memory would average more noise away but
// carries a jerk-dependent bias its covariance does not know about.
//
// The window restarts (and the single-frame estimate is returned) on the
// first frame, a gap in the frame index, a gap or a step back in time, and
// when either frame is degenerate or gave no fit.
#pragma once

#include <cstdint>
#include <optional>

#include "motion/frame_information.h"
#include "motion/motion.h"

namespace halvex::motion {

struct TrackerOptions {
  EstimateOptions estimate;  // the single-frame estimate of each frame
  // Frames whose reference times lie further apart than this (ns) are not
  // consecutive: the window restarts. A frame of the sensor lasts about
  // 100 ms.
  std::int64_t max_gap_ns = 250'000'000;
};

struct TrackedEstimate {
  // Velocity and acceleration (always fitted when two frames combine) at
  // the newest frame's reference time, their covariances from the joint
  // fit; the counts, residual and degeneracy of the newest frame. The
  // single-frame estimate while the window holds one frame.
  MotionEstimate estimate;
  MotionEstimate single_frame;  // this frame alone, as estimate_motion gives it
  int frames = 0;               // frames combined in `estimate`: 1 or 2
};

class MotionTracker {
 public:
  explicit MotionTracker(const TrackerOptions& options = {}) : options_(options) {}

  // Adds the frame with the given index (consecutive frames have
  // consecutive indices) and returns the estimate at its reference time.
  // Fails as estimate_motion fails (the window then restarts), or for a
  // negative max_gap_ns.
  Result<TrackedEstimate> add(const PointView& points, std::int64_t frame_time_ns, std::uint64_t frame_index,
                              MotionWorkspace& workspace);

  // Forgets the previous frame: the next one starts a new window.
  void reset() noexcept { previous_.reset(); }

 private:
  struct Previous {
    detail::FrameInformation information;
    std::int64_t time_ns = 0;  // its reference time
    std::uint64_t index = 0;
  };

  TrackerOptions options_;
  std::optional<Previous> previous_;
};

}  // namespace halvex::motion
