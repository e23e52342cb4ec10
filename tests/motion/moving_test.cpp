// The moving mask scored against the truth of simulated traffic, its
// options, and what it refuses.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "motion/motion.h"
#include "tests/motion/drive.h"
#include "tests/motion/traffic.h"

namespace halvex::motion {
namespace {

using namespace testing;

// Tests the moving-point mask built from a Doppler motion estimate. Each test builds frames with
// the drive and traffic helpers, wraps their points in a PointView and calls estimate_and_mark or
// mark_moving. The helper mark runs both entry points on one frame and requires the same count and
// the same mask, so every scored mask also checks that the combined call and the separate call
// agree. The tests score the mask against per-point truth, check how each option sets the
// threshold, check that a mover's residual equals its own radial velocity, and check the exact
// error text for refused inputs.
PointView view_of(const DriveFrame& f) { return PointView(std::span<const PointDataWrapper>(f.points)); }

// What mark returns: the estimate that estimate_and_mark produced, its mask with one flag per
// frame point, and the moving count it reported.
struct Marked {
  MotionEstimate estimate;
  std::unique_ptr<bool[]> moving;
  std::size_t count = 0;
};

// The mask of estimate_and_mark, checked against that of mark_moving: the
// two must agree to the bit.
Marked mark(const DriveFrame& f, const MovingOptions& options = {}) {
  Marked m;
  MotionWorkspace workspace;
  // make_unique<bool[]> value-initialises, so every flag starts false before marking.
  m.moving = std::make_unique<bool[]>(f.points.size());
  // Frame time 0, and the argument before the options is value-initialised, so only the
  // MovingOptions differ from one call to the next.
  auto marked =
      estimate_and_mark(view_of(f), 0, std::span<bool>(m.moving.get(), f.points.size()), workspace, {}, options);
  EXPECT_TRUE(marked.ok()) << marked.error().chain();
  m.estimate = marked->estimate;
  m.count = marked->moving_count;
  // Unlike m.moving, this array is not zero-filled, so a match below does not come merely from
  // both arrays staying false.
  std::unique_ptr<bool[]> alone(new bool[f.points.size()]);
  // Reuses the estimate that estimate_and_mark produced, so any disagreement can lie only in the
  // marking step.
  auto count = mark_moving(view_of(f), m.estimate, std::span<bool>(alone.get(), f.points.size()), options);
  EXPECT_TRUE(count.ok()) << count.error().chain();
  EXPECT_EQ(*count, m.count);
  // Byte-wise comparison of the two bool arrays, which must agree flag for flag.
  EXPECT_EQ(std::memcmp(alone.get(), m.moving.get(), f.points.size()), 0);
  return m;
}

// Precision and recall over points whose radial velocity differs from the
// static world's by at least 0.2 m/s (and static points); movers crossing
// nearly at right angles are counted apart.
TEST(MovingMask, FindsTheMoversOfNoisyTraffic) {
  constexpr int kFrames = 40;
  std::size_t true_positive = 0, false_positive = 0, false_negative = 0, blind = 0, blind_marked = 0;
  for (int k = 0; k < kFrames; ++k) {
    const TrafficFrame t = traffic_frame(k, 0.02);
    const DriveFrame& f = t.frame;
    const Marked m = mark(f);
    // Tallies every flag, invalid points included, so the sum must equal the count the call
    // reported.
    std::size_t counted = 0;
    for (std::size_t i = 0; i < f.points.size(); ++i) {
      counted += m.moving[i];
      // An invalid point must never be marked, whatever its truth says.
      if (!f.points[i].valid()) {
        ASSERT_FALSE(m.moving[i]);
        continue;
      }
      const PointTruth& truth = f.truth[i];
      // A mover whose own radial velocity is under 0.2 m/s in magnitude leaves a residual close to
      // the static world's, so it is counted apart and kept out of precision and recall.
      if (truth.moving && std::fabs(truth.object_radial) < 0.2) {
        ++blind;
        blind_marked += m.moving[i];
        continue;
      }
      // The conditional operator picks which counter to increment, by reference.
      if (m.moving[i]) {
        (truth.moving ? true_positive : false_positive) += 1;
      } else if (truth.moving) {
        ++false_negative;
      }
    }
    EXPECT_EQ(counted, m.count);
  }
  // Precision is TP/(TP+FP) and recall is TP/(TP+FN); for example, 9900 true positives with 50
  // false positives gives a precision of 0.99497.
  const double precision = static_cast<double>(true_positive) / static_cast<double>(true_positive + false_positive);
  const double recall = static_cast<double>(true_positive) / static_cast<double>(true_positive + false_negative);
  std::printf(
      "[ figures  ] %d frames: precision %.5f, recall %.5f over %zu movers; %zu Doppler-blind mover points "
      "(|d.u| < 0.2 m/s), %zu of them marked\n",
      kFrames, precision, recall, true_positive + false_negative, blind, blind_marked);
  EXPECT_GE(precision, 0.99);
  EXPECT_GE(recall, 0.99);
  // A nonzero blind count shows that the exclusion branch above was actually exercised.
  EXPECT_GT(blind, 0u) << "the traffic has a crossing mover";
}

TEST(MovingMask, OptionsMoveTheThreshold) {
  const DriveFrame f = drive_frame(traffic(0.4), Ego{{15, 0, 0}}, Scan{.velocity_noise = 0.02, .seed = 3});
  // Estimated separately so its residual_rms is known and the expected thresholds in the table can
  // be computed from it.
  auto e = estimate_motion(view_of(f), 0);
  ASSERT_TRUE(e.ok());
  // Marked exactly when the residual's distance from the truth's object
  // velocity is clear of the threshold.
  struct Case {
    const char* name;
    MovingOptions options;
    // The expected threshold is this value plus per_metre times the point's range.
    double threshold_at_range_zero;  // m/s
    double per_metre;
  };
  MovingOptions fixed;
  fixed.threshold = 0.5;
  MovingOptions by_range;
  by_range.threshold = 0.1;
  by_range.range_coefficient = 0.02;
  MovingOptions loose;
  loose.sigmas = 20;
  // The default row expects max(5 × residual_rms, 0.05). With an rms of 0.02 that gives 0.1 m/s,
  // and with an rms of 0.008 the 0.05 floor applies.
  const Case cases[] = {
      {"default", MovingOptions{}, std::max(5 * e->residual_rms, 0.05), 0},
      {"fixed 0.5 m/s", fixed, 0.5, 0},
      {"range term", by_range, 0.1, 0.02},
      {"20 sigmas", loose, 20 * e->residual_rms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Marked marked = mark(f, c.options);
    const bool* moving = marked.moving.get();
    std::size_t decided = 0;
    for (std::size_t i = 0; i < f.points.size(); ++i) {
      const PointDataWrapper& p = f.points[i];
      if (!p.valid()) continue;
      const double range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
      // For the range-term row, a point 30 m away gets a threshold of 0.1 + 0.02 × 30 = 0.7 m/s.
      const double threshold = c.threshold_at_range_zero + c.per_metre * range;
      const double r = std::fabs(radial_residual(view_of(f), i, *e));
      // Away from the threshold (the fit's uncertainty is well below 0.01 m/s).
      if (r > threshold + 0.01) {
        EXPECT_TRUE(moving[i]) << "point " << i << " residual " << r;
        ++decided;
      } else if (r < threshold) {
        EXPECT_FALSE(moving[i]) << "point " << i << " residual " << r;
        ++decided;
      }
    }
    // At least 90 % of all points, invalid ones included in the total, must fall outside the band.
    // Integer arithmetic applies: 1000 points need more than 900.
    EXPECT_GT(decided, f.points.size() * 9 / 10);
  }
}

// The residual a mover leaves is its own radial velocity d·u.
TEST(MovingMask, ResidualIsTheObjectsOwnRadialVelocity) {
  // drop_every = 11 leaves some points invalid, so the skip below is exercised.
  const DriveFrame f = drive_frame(traffic(0.6), Ego{{10, 1, 0}}, Scan{.drop_every = 11});
  auto e = estimate_motion(view_of(f), 0);
  ASSERT_TRUE(e.ok());
  for (std::size_t i = 0; i < f.points.size(); ++i) {
    // Computed for every index, invalid ones included, although only the valid results are
    // compared.
    const double r = radial_residual(view_of(f), i, *e);
    if (!f.points[i].valid()) continue;
    ASSERT_NEAR(r, f.truth[i].object_radial, 1e-3) << "point " << i;
  }
  // A default-constructed point flagged valid is expected to give a NaN residual, because it has
  // no direction to project onto.
  PointDataWrapper origin;
  origin.drop_reason = kDropReasonSuccess;
  EXPECT_TRUE(std::isnan(radial_residual(PointView(std::span<const PointDataWrapper>(&origin, 1)), 0, *e)));
}

TEST(MovingMask, InvalidPointsAndUnseenDirectionsAreNeverMoving) {
  std::vector<PointDataWrapper> points(4);
  for (PointDataWrapper& p : points) {
    p.x = 10;
    // Every point starts with the same large radial velocity, and only point 0 is left usable.
    p.radial_vel = 30;  // far from a sensor standing still
    p.drop_reason = kDropReasonSuccess;
  }
  // A drop reason other than kDropReasonSuccess makes the point invalid.
  points[1].drop_reason = 17;
  points[2].x = std::numeric_limits<float>::quiet_NaN();
  points[3].x = 0;  // at the origin: no direction
  // The default estimate with residual_rms 0.02. Point 0's 30 m/s residual clears any threshold
  // derived from that rms.
  MotionEstimate still;
  still.residual_rms = 0.02;
  bool moving[4];
  auto count = mark_moving(PointView(std::span<const PointDataWrapper>(points)), still, moving);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1u);
  EXPECT_TRUE(moving[0]);
  EXPECT_FALSE(moving[1] || moving[2] || moving[3]);
  // Along a direction the estimate cannot see, nothing disagrees with it.
  MotionEstimate blind = still;
  // A huge variance on the first velocity component makes the x direction, along which every point
  // lies, unobservable. The uncertainty then swamps the 30 m/s residual and nothing is marked.
  blind.covariance = {1e12, 0, 0, 0, 0, 0, 0, 0, 0};
  count = mark_moving(PointView(std::span<const PointDataWrapper>(points)), blind, moving);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
}

TEST(MovingMask, RefusesWhatItCannotUse) {
  std::vector<PointDataWrapper> points(3);
  bool moving[3];
  // Points and estimate are default-constructed. Each case spoils exactly one input.
  const MotionEstimate good;
  MotionEstimate nan_velocity;
  nan_velocity.velocity[1] = std::numeric_limits<double>::quiet_NaN();
  MotionEstimate inf_acceleration;
  inf_acceleration.acceleration = Vector3{0, 0, std::numeric_limits<double>::infinity()};
  MovingOptions negative;
  negative.sigmas = -1;
  MovingOptions nan_threshold;
  nan_threshold.threshold = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t mask_length;
    const MotionEstimate* estimate;
    MovingOptions options;
    const char* error;
  };
  const Case cases[] = {
      {"short mask", 2, &good, {}, "the mask has 2 entries for 3 points"},
      {"NaN velocity", 3, &nan_velocity, {}, "the motion estimate holds a non-finite value"},
      {"infinite acceleration", 3, &inf_acceleration, {}, "the motion estimate holds a non-finite value"},
      {"negative sigmas", 3, &good, negative, "option sigmas must be a finite number >= 0, not -1"},
      {"NaN threshold", 3, &good, nan_threshold, "option threshold must be a finite number >= 0, not nan"},
  };
  MotionWorkspace workspace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = mark_moving(PointView(std::span<const PointDataWrapper>(points)), *c.estimate,
                             std::span<bool>(moving, c.mask_length), c.options);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().chain(), c.error);
    // Only the cases with a usable estimate also go through estimate_and_mark, because that call
    // computes its own estimate. The same text is expected, so the mask and option checks must
    // come before any complaint about the points.
    if (c.estimate != &good) continue;  // estimate_and_mark makes its own
    auto marked = estimate_and_mark(PointView(std::span<const PointDataWrapper>(points)), 0,
                                    std::span<bool>(moving, c.mask_length), workspace, {}, c.options);
    ASSERT_FALSE(marked.ok());
    EXPECT_EQ(marked.error().chain(), c.error);
  }
}

}  // namespace
}  // namespace halvex::motion
