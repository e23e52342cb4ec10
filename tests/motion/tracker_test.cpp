// The two-frame tracker on simulated drives with alternating sweeps:
// acceleration and turning within two centimetres per second from the
// second frame on, constant speed as good as one frame alone, an honest
// covariance, and a window that restarts whenever frames are not
// consecutive.
#include "motion/tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "motion/small_matrix.h"
#include "tests/motion/drive.h"
#include "tests/motion/traffic.h"

namespace halvex::motion {
namespace {

using namespace testing;

constexpr double kFramePeriod = 0.101;  // s: a sweep of about 100 ms and a short turn-around

// Frame k of a drive: starts k periods in, sweeping the other way than
// frame k - 1. The traffic starts each frame where it stood around the
// sensor at the start of the drive (the road and walls stay put), so that
// a fast drive never runs into it.
DriveFrame sequence_frame(World world, const Ego& ego, int k, double noise, std::uint32_t seed) {
  const double start_s = k * kFramePeriod;
  for (Box& b : world.boxes) {
    b.centre = position_at(ego, start_s) + rotate_z(b.centre, yaw_at(ego, start_s)) - b.velocity * start_s;
  }
  return drive_frame(world, ego,
                     Scan{.velocity_noise = noise,
                          .seed = seed + static_cast<std::uint32_t>(k),
                          .start_s = k * kFramePeriod,
                          .sweep_right_to_left = k % 2 == 1});
}

std::int64_t frame_time_ns(const DriveFrame& f) { return std::llround(f.start_s * 1e9); }

TrackedEstimate track(MotionTracker& tracker, const DriveFrame& f, std::uint64_t index, MotionWorkspace& workspace) {
  auto e = tracker.add(PointView(std::span<const PointDataWrapper>(f.points)), frame_time_ns(f), index, workspace);
  EXPECT_TRUE(e.ok()) << e.error().chain();
  return e.ok() ? *e : TrackedEstimate{};
}

// errᵀ·Cov⁻¹·err: about 3 for an honest covariance.
double normalized_error(const MotionEstimate& e, const V3& err) {
  SymMatrix<3> inverse{};
  if (!invert_spd<3>(e.covariance, inverse)) return std::numeric_limits<double>::infinity();
  double q = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) q += err[i] * inverse[i * 3 + j] * err[j];
  }
  return q;
}

TrackerOptions with_gap(std::int64_t max_gap_ns) {
  TrackerOptions o;
  o.max_gap_ns = max_gap_ns;
  return o;
}

bool same_bits(const MotionEstimate& a, const MotionEstimate& b) {
  return std::memcmp(a.velocity.data(), b.velocity.data(), sizeof a.velocity) == 0 &&
         std::memcmp(a.covariance.data(), b.covariance.data(), sizeof a.covariance) == 0 &&
         a.acceleration.has_value() == b.acceleration.has_value() && a.time_ns() == b.time_ns();
}

// Within one frame a forward acceleration looks like a lateral velocity;
// two frames tell them apart.
TEST(MotionTracker, AccelerationAndTurningStayWithinTwoCentimetresPerSecondFromTheSecondFrame) {
  struct Case {
    const char* name;
    Ego ego;
  };
  const Case cases[] = {
      {"accelerating", Ego{{10, 0, 0}, {3, 0, 0}}},
      {"accelerating and turning", Ego{{10, 0, 0}, {3, 0, 0}, 0.5}},
      {"braking", Ego{{20, 0, 0}, {-3, 0, 0}}},
      {"accelerating sideways, turning right", Ego{{15, 0.5, 0}, {0.5, 3, 0}, -0.5}},
  };
  constexpr int kDrives = 3;
  constexpr int kFrames = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double worst = 0, worst_single = 0, worst_normalized = 0, worst_acceleration = 0;
    for (int d = 0; d < kDrives; ++d) {
      MotionTracker tracker;
      MotionWorkspace workspace;
      const World world = traffic(d / double{kDrives});
      for (int k = 0; k < kFrames; ++k) {
        const DriveFrame f = sequence_frame(world, c.ego, k, 0.02, 700u + 100u * d);
        const TrackedEstimate t = track(tracker, f, 40 + k, workspace);
        ASSERT_EQ(t.frames, k == 0 ? 1 : 2) << "frame " << k;
        worst_single = std::max(worst_single, norm(velocity_error(t.single_frame, f.ego, f.start_s)));
        if (k == 0) continue;
        const V3 err = velocity_error(t.estimate, f.ego, f.start_s);
        worst = std::max(worst, norm(err));
        worst_normalized = std::max(worst_normalized, normalized_error(t.estimate, err));
        ASSERT_TRUE(t.estimate.acceleration.has_value());
        worst_acceleration = std::max(worst_acceleration, norm(*t.estimate.acceleration - c.ego.acceleration));
        EXPECT_FALSE(t.estimate.degenerate()) << describe_degeneracy(t.estimate);
      }
    }
    std::printf(
        "[ figures  ] %s, noise 0.020 m/s, frames 2-%d: worst error %.2f mm/s (one frame alone %.2f mm/s), "
        "worst err'C^-1 err %.1f, worst acceleration error %.3f m/s^2\n",
        c.name, kFrames, worst * 1e3, worst_single * 1e3, worst_normalized, worst_acceleration);
    EXPECT_LE(worst, 0.02);
    EXPECT_LT(worst_normalized, 25) << "errors far outside the reported covariance";
    EXPECT_LT(worst_acceleration, 0.3);
  }
}

// At constant speed the tracker fits an acceleration too; across two
// frames that costs next to nothing.
TEST(MotionTracker, ConstantSpeedInTrafficStaysWithinACentimetrePerSecond) {
  constexpr int kDrives = 25;
  constexpr int kFrames = 9;  // the first of each drive is one frame alone
  int scored = 0, within_1cm = 0, overconfident = 0;
  double worst = 0;
  V3 sum{}, sum_sq{};
  for (int d = 0; d < kDrives; ++d) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(d) * 6271 + 5);
    std::uniform_real_distribution<double> unit(0, 1);
    const Ego ego{{5 + 20 * unit(rng), -1.5 + 3 * unit(rng), -0.3 + 0.6 * unit(rng)}};
    const World world = traffic(unit(rng));
    MotionTracker tracker;
    MotionWorkspace workspace;
    for (int k = 0; k < kFrames; ++k) {
      const DriveFrame f = sequence_frame(world, ego, k, 0.02, 3000u + 50u * d);
      const TrackedEstimate t = track(tracker, f, k, workspace);
      if (k == 0) continue;
      const V3 err = velocity_error(t.estimate, f.ego, f.start_s);
      ++scored;
      within_1cm += norm(err) <= 0.01;
      worst = std::max(worst, norm(err));
      overconfident += normalized_error(t.estimate, err) > 25;
      for (int i = 0; i < 3; ++i) sum[i] += err[i], sum_sq[i] += err[i] * err[i];
    }
  }
  std::printf("[ figures  ] constant speed, %d frames: %.1f %% within 1 cm/s, worst %.2f mm/s\n", scored,
              100.0 * within_1cm / scored, worst * 1e3);
  EXPECT_GE(within_1cm, scored * 99 / 100);
  EXPECT_LE(worst, 0.05);
  EXPECT_LE(overconfident, scored / 100) << "errors far outside the reported covariance";
  for (int i = 0; i < 3; ++i) {
    const double mean = sum[i] / scored;
    const double sd = std::sqrt(std::max(sum_sq[i] / scored - mean * mean, 0.0));
    std::printf("[ figures  ] axis %d: mean error %+.3f mm/s, sd %.3f mm/s\n", i, mean * 1e3, sd * 1e3);
    EXPECT_LE(std::fabs(mean), 3 * sd / std::sqrt(scored) + 1e-6) << "axis " << i;
  }
}

// Whenever the previous frame is not the one just before, the window
// restarts: the estimate is the frame's own, bit for bit, and the next
// consecutive frame combines again.
TEST(MotionTracker, RestartsWhenFramesAreNotConsecutive) {
  const Ego ego{{10, 0, 0}, {3, 0, 0}};
  const World world = traffic(0.4);
  const DriveFrame first = sequence_frame(world, ego, 0, 0.02, 77);
  const DriveFrame second = sequence_frame(world, ego, 1, 0.02, 77);
  const DriveFrame third = sequence_frame(world, ego, 2, 0.02, 77);
  const DriveFrame late = sequence_frame(world, ego, 4, 0.02, 77);
  DriveFrame narrow = second;  // one point left valid: degenerate
  for (std::size_t i = 1; i < narrow.points.size(); ++i) narrow.points[i].drop_reason = 2;
  narrow.points[0].drop_reason = kDropReasonSuccess;
  struct Step {
    const DriveFrame* frame;
    std::uint64_t index;
  };
  struct Case {
    const char* name;
    Step before;
    Step now;
    bool reset_between;
    int frames;
  };
  const Case cases[] = {
      {"consecutive", {&first, 7}, {&second, 8}, false, 2},
      {"a frame index skipped", {&first, 7}, {&second, 9}, false, 1},
      {"the same index again", {&first, 7}, {&second, 7}, false, 1},
      {"a time gap", {&first, 7}, {&late, 8}, false, 1},
      {"time going back", {&third, 7}, {&second, 8}, false, 1},
      {"reset between", {&first, 7}, {&second, 8}, true, 1},
      {"after a degenerate frame", {&narrow, 7}, {&third, 8}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotionTracker tracker(with_gap(150'000'000));
    MotionWorkspace workspace;
    track(tracker, *c.before.frame, c.before.index, workspace);
    if (c.reset_between) tracker.reset();
    const TrackedEstimate t = track(tracker, *c.now.frame, c.now.index, workspace);
    EXPECT_EQ(t.frames, c.frames);
    auto alone =
        estimate_motion(PointView(std::span<const PointDataWrapper>(c.now.frame->points)), frame_time_ns(*c.now.frame));
    ASSERT_TRUE(alone.ok());
    EXPECT_TRUE(same_bits(t.single_frame, *alone)) << "the single-frame estimate changed";
    EXPECT_EQ(same_bits(t.estimate, *alone), c.frames == 1);
    // The window goes on from the new frame.
    const DriveFrame next =
        sequence_frame(world, ego, static_cast<int>(std::lround(c.now.frame->start_s / kFramePeriod)) + 1, 0.02, 77);
    EXPECT_EQ(track(tracker, next, c.now.index + 1, workspace).frames, 2);
  }
  // A degenerate frame itself is answered alone and breaks the window.
  MotionTracker tracker;
  MotionWorkspace workspace;
  track(tracker, first, 0, workspace);
  const TrackedEstimate t = track(tracker, narrow, 1, workspace);
  EXPECT_EQ(t.frames, 1);
  EXPECT_TRUE(t.estimate.degenerate());
  // A negative gap is refused.
  MotionTracker bad(with_gap(-1));
  auto refused = bad.add(PointView(std::span<const PointDataWrapper>(first.points)), 0, 0, workspace);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "option max_gap_ns must be >= 0, not -1");
}

TEST(MotionTracker, TheSameFramesGiveTheSameBits) {
  const Ego ego{{12, 0.2, 0}, {2, 0, 0}, 0.3};
  const World world = traffic(0.7);
  MotionTracker a, b;
  MotionWorkspace wa, wb;
  for (int k = 0; k < 3; ++k) {
    const DriveFrame f = sequence_frame(world, ego, k, 0.02, 5);
    const TrackedEstimate ea = track(a, f, k, wa), eb = track(b, f, k, wb);
    EXPECT_TRUE(same_bits(ea.estimate, eb.estimate)) << "frame " << k;
  }
}

}  // namespace
}  // namespace halvex::motion
