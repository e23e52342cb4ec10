// Deskew scored against where the world's points truly lie in the sensor's
// axes at the reference time.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "motion/motion.h"
#include "tests/motion/drive.h"
#include "tests/motion/traffic.h"

namespace halvex::motion {
namespace {

using namespace testing;

// The largest distance of a deskewed static point from the truth at the
// target time.
double worst_static_error(const DriveFrame& f, const std::vector<PointDataWrapper>& moved, std::int64_t target_ns) {
  // Skips invalid points and points on moving objects, whose truth is where the object was when
  // measured rather than where it is at target_ns; returns 0 when no point remains.
  double worst = 0;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (!moved[i].valid() || f.truth[i].moving) continue;
    // target_ns counts from the frame start, which drive_frame puts at t = 0, so the truth is the
    // world point seen from the sensor's pose at that time.
    const V3 truth = in_sensor_axes(f.ego, f.truth[i].world, target_ns * 1e-9);
    worst = std::max(worst, norm(V3{moved[i].x, moved[i].y, moved[i].z} - truth));
  }
  return worst;
}

TEST(Deskew, StaticPointsLandWhereTheWorldIsAtTheReferenceTime) {
  struct Case {
    const char* name;
    Ego ego;
    double noise;
    bool give_yaw_rate;
    double tolerance;  // m
  };
  const Case cases[] = {
      {"20 m/s, noise-free", Ego{{20, 0, 0}}, 0, false, 1e-3},
      {"20 m/s drifting, noise-free", Ego{{20, 1.5, 0.3}}, 0, false, 1e-3},
      {"20 m/s turning at 0.5 rad/s, noise-free", Ego{{20, 0, 0}, {}, 0.5}, 0, true, 1e-3},
      {"accelerating 3 m/s^2 and turning, noise-free", Ego{{15, 0, 0}, {3, 0, 0}, 0.5}, 0, true, 1e-3},
      {"20 m/s, 2 cm/s noise", Ego{{20, 0, 0}}, 0.02, false, 1e-2},
      {"20 m/s turning, 2 cm/s noise", Ego{{20, 0.5, 0}, {}, -0.5}, 0.02, true, 1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case estimates from the frame itself at frame time 0, deskews a copy to the estimate's
    // reference offset, and scores the raw points against the deskewed ones.
    const DriveFrame f = drive_frame(traffic(0.5), c.ego, Scan{.velocity_noise = c.noise, .seed = 11});
    const PointView view(std::span<const PointDataWrapper>(f.points));
    auto e = estimate_motion(view, 0);
    ASSERT_TRUE(e.ok());
    std::vector<PointDataWrapper> moved = f.points;
    DeskewOptions options;
    // Only cases with give_yaw_rate pass a rotation; the drive turns about z, so the vector is (0,
    // 0, yaw_rate).
    if (c.give_yaw_rate) options.angular_velocity = Vector3{0, 0, c.ego.yaw_rate};
    ASSERT_TRUE(deskew(MutablePointView(std::span<PointDataWrapper>(moved)), *e, options).ok());
    const double before = worst_static_error(f, f.points, e->reference_offset_ns);
    const double after = worst_static_error(f, moved, e->reference_offset_ns);
    std::printf("[ figures  ] %s: static points off by up to %.2f mm (%.0f mm before deskew)\n", c.name, after * 1e3,
                before * 1e3);
    EXPECT_LE(after, c.tolerance);
    EXPECT_GT(before, 0.5) << "the drive must smear the frame";
    if (c.give_yaw_rate) {  // the turn matters as much as the travel
      std::vector<PointDataWrapper> unturned = f.points;
      ASSERT_TRUE(deskew(MutablePointView(std::span<PointDataWrapper>(unturned)), *e).ok());
      // Leaving out angular_velocity must leave more than 10 cm of error, which shows that the
      // rotation term is applied.
      EXPECT_GT(worst_static_error(f, unturned, e->reference_offset_ns), 0.1);
    }
  }
}

TEST(Deskew, MovesToAnyTargetTimeAndTouchesNothingButPositions) {
  const Ego ego{{20, 0, 0}, {-2, 0, 0}, 0.3};
  // The sensor brakes at 2 m/s² while turning at 0.3 rad/s, and every 7th point is invalid, so the
  // checks below also cover invalid records left unchanged.
  const DriveFrame f = drive_frame(World{}, ego, Scan{.drop_every = 7});
  auto e = estimate_motion(PointView(std::span<const PointDataWrapper>(f.points)), 0);
  ASSERT_TRUE(e.ok());
  // Targets: the frame start, 100 ms (near the end of the 192 × 32 × 16384 ns sweep) and the
  // estimate's own reference offset.
  for (const std::int64_t target : {std::int64_t{0}, std::int64_t{100'000'000}, e->reference_offset_ns}) {
    SCOPED_TRACE(target);
    std::vector<PointDataWrapper> moved = f.points;
    DeskewOptions options;
    options.angular_velocity = Vector3{0, 0, ego.yaw_rate};
    options.target_offset_ns = target;
    ASSERT_TRUE(deskew(MutablePointView(std::span<PointDataWrapper>(moved)), *e, options).ok());
    // Into another buffer: the same records, the input as it was.
    std::vector<PointDataWrapper> elsewhere(f.points.size());
    const std::vector<PointDataWrapper> input = f.points;
    ASSERT_TRUE(deskew(PointView(std::span<const PointDataWrapper>(input)),
                       MutablePointView(std::span<PointDataWrapper>(elsewhere)), *e, options)
                    .ok());
    // In-place and out-of-place deskew must produce identical records, and the out-of-place call
    // must leave its input untouched.
    EXPECT_EQ(elsewhere, moved);
    EXPECT_EQ(input, f.points);
    EXPECT_LE(worst_static_error(f, moved, target), 1e-3);
    // Only x, y and z of valid points may change; invalid points, and every other field of a valid
    // point, must compare equal to the input.
    for (std::size_t i = 0; i < moved.size(); ++i) {
      PointDataWrapper expected = f.points[i];
      if (expected.valid()) {
        expected.x = moved[i].x, expected.y = moved[i].y, expected.z = moved[i].z;
      }
      ASSERT_EQ(moved[i], expected) << "point " << i;
    }
  }
}

TEST(Deskew, RefusesNonFiniteMotion) {
  std::vector<PointDataWrapper> points(2);
  MutablePointView view{std::span<PointDataWrapper>(points)};
  DeskewOptions nan_turn;
  nan_turn.angular_velocity = Vector3{0, std::numeric_limits<double>::quiet_NaN(), 0};
  MotionEstimate inf_velocity;
  inf_velocity.velocity[0] = std::numeric_limits<double>::infinity();
  // A NaN angular velocity is refused even with a default-constructed estimate, and an infinite
  // velocity component is refused with default options.
  auto turned = deskew(view, MotionEstimate{}, nan_turn);
  ASSERT_FALSE(turned.ok());
  EXPECT_EQ(turned.error().message(), "the angular velocity holds a non-finite value");
  auto moved = deskew(view, inf_velocity);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "the motion estimate holds a non-finite value");
  std::vector<PointDataWrapper> three(3);
  // The output must hold exactly as many points as the input, so three slots for two points are
  // refused.
  auto shorter = deskew(view, MutablePointView(std::span<PointDataWrapper>(three)), MotionEstimate{});
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().message(), "the output has room for 3 points, not 2");
  PointLayout other;
  other.x_offset = 12;
  // Same count, but x_offset 12 in the output layout: the input and output layouts must match.
  auto relaid = deskew(view, MutablePointView(three.data(), 2, other), MotionEstimate{});
  ASSERT_FALSE(relaid.ok());
  EXPECT_EQ(relaid.error().message(), "the output's point layout differs from the input's");
}

}  // namespace
}  // namespace halvex::motion
