// The vehicle's motion from several sensors: a turning drive scored against
// the truth, what each mounting lets the rig see (a table), and the
// refusals. Each sensor's frames come from the geometric drive (drive.h)
// with the motion a rigid vehicle gives it: in a steady turn a sensor
// mounted at r, turned by R about z, moves at the constant Rᵀ(v + ω × r) in
// its own axes and turns at the vehicle's yaw rate.
#include "motion/rig_motion.h"

#include <cmath>
#include <iostream>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/motion/drive.h"

namespace halvex::motion {
namespace {

using testing::drive_frame;
using testing::DriveFrame;
using testing::Ego;
using testing::Scan;
using testing::World;

// Tests estimate_rig_motion, which combines several sensors' frames and mounting poses into the
// vehicle's velocity and angular velocity. rig_frames gives each sensor a geometric drive frame
// moving at its own velocity from sensor_velocity and turning at the vehicle's yaw rate, and views
// wraps these frames as RigFrames. For each rotation axis, the result says whether it is
// observable, and the rotations and velocity changes that move no sensor origin. A
// RigMotionWorkspace keeps each sensor's status after a call. The tests cover a noisy turn, a
// table of mountings, missing or failing sensors, refused input, and moving masks matching the
// single-sensor ones.
Pose mount(Vector3 translation, double yaw_deg) {
  // Half the yaw angle in radians, as the quaternion needs. For example, 180° gives π/2, so the
  // rotation becomes {0, 0, 0, 1}, with the scalar part first.
  const double half = yaw_deg * std::numbers::pi / 360;
  return Pose{translation, {std::cos(half), 0, 0, std::sin(half)}};
}

// One frame per sensor of a vehicle moving at v, turning at yaw_rate.
std::vector<DriveFrame> rig_frames(const std::vector<Pose>& poses, const Vector3& v, double yaw_rate, double noise,
                                   std::uint32_t seed, double start_s) {
  std::vector<DriveFrame> frames;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // The sensor's own velocity in its axes, given the vehicle's velocity v and a pure yaw rate.
    const Vector3 own = sensor_velocity(poses[i], v, {0, 0, yaw_rate});
    // seed × 16 + i keeps each sensor's seed distinct while there are fewer than 16 sensors: seed
    // 100 with sensor 1 gives 1601.
    const Scan scan{.velocity_noise = noise, .seed = seed * 16 + static_cast<std::uint32_t>(i), .start_s = start_s};
    frames.push_back(drive_frame(World{}, Ego{own, {}, yaw_rate}, scan));
  }
  return frames;
}

// The returned views point into frames, so frames must outlive them. Each entry is present, with
// frame time 1'000'000'000 ns and no moving mask.
std::vector<RigFrame> views(std::vector<DriveFrame>& frames) {
  std::vector<RigFrame> out;
  for (DriveFrame& f : frames) {
    out.push_back({true, PointView(std::span<const PointDataWrapper>(f.points)), 1'000'000'000, {}});
  }
  return out;
}

constexpr double kDegree = std::numbers::pi / 180;

TEST(RigMotion, TwoSensorsOnATurningDriveGiveYawRateAndVelocity) {
  // A front sensor and a rear sensor turned by 180°. Their baseline runs almost along x, tilted
  // only by the 0.3 m offset in y.
  const std::vector<Pose> poses{mount({1.5, 0.0, 0.5}, 0), mount({-1.5, 0.3, 0.6}, 180)};
  const Vector3 v{10, 0, 0};
  const double yaw_rate = 0.4;
  constexpr int kFrames = 20;
  RigMotionWorkspace workspace;
  int good = 0;
  double worst_yaw = 0;
  double worst_velocity = 0;
  for (int k = 0; k < kFrames; ++k) {
    // The seed and the scan start time, 0.1 s per frame, change with each frame, so the 20 frames
    // are independent draws.
    auto frames = rig_frames(poses, v, yaw_rate, 0.02, 100u + static_cast<std::uint32_t>(k), 0.1 * k);
    const auto rig = views(frames);
    const auto m = estimate_rig_motion(rig, poses, {}, workspace);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->sensor_count, 2u);
    ASSERT_FALSE(m->degenerate()) << k;
    // Rotation about the baseline (nearly the x axis) is not seen; yaw is.
    ASSERT_TRUE(m->yaw_rate_observable());
    EXPECT_FALSE(m->angular_observable[0]);
    EXPECT_TRUE(std::isnan(m->angular_velocity[0]));
    EXPECT_EQ(m->unobservable_rotations, 1u);
    const double yaw_error = std::fabs(m->angular_velocity[2] - yaw_rate);
    double velocity_error = 0;
    for (std::size_t i = 0; i < 3; ++i) velocity_error = std::fmax(velocity_error, std::fabs(m->velocity[i] - v[i]));
    worst_yaw = std::fmax(worst_yaw, yaw_error);
    worst_velocity = std::fmax(worst_velocity, velocity_error);
    // A frame counts as good within 0.2°/s of yaw rate and 2 cm/s on every velocity component.
    good += yaw_error <= 0.2 * kDegree && velocity_error <= 0.02;
    // The reported uncertainty covers the error.
    EXPECT_LE(yaw_error, 5 * std::sqrt(m->covariance[5 * 6 + 5])) << k;
    EXPECT_LT(m->consistency_chi2, 30.0) << k;
  }
  std::cout << good << " of " << kFrames << " frames within 0.2 deg/s and 2 cm/s; worst yaw-rate error "
            << worst_yaw / kDegree << " deg/s, worst velocity error " << worst_velocity << " m/s\n";
  // At least 18 of the 20 frames must be good.
  EXPECT_GE(good, kFrames * 9 / 10) << "worst yaw-rate error " << worst_yaw / kDegree << " deg/s, worst velocity error "
                                    << worst_velocity << " m/s";
}

// One row of the mounting table: its poses, which of roll, pitch and yaw the rig should resolve,
// and how many rotations stay unseen.
struct MountingCase {
  const char* what;
  std::vector<Pose> poses;
  std::array<bool, 3> observable;  // roll, pitch, yaw
  std::size_t unobservable;
};

class Mounting : public ::testing::TestWithParam<MountingCase> {};

TEST_P(Mounting, SaysWhatTheRigCanSee) {
  const MountingCase& c = GetParam();
  const Vector3 v{8, 0.5, 0};
  // Noise-free frames with yaw rate 0.3, so observed axes are held to 0.002.
  auto frames = rig_frames(c.poses, v, 0.3, 0.0, 7, 0);
  const auto rig = views(frames);
  RigMotionWorkspace workspace;
  const auto m = estimate_rig_motion(rig, c.poses, {}, workspace);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->unobservable_rotations, c.unobservable) << c.what;
  const Vector3 truth{0, 0, 0.3};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(m->angular_observable[k], c.observable[k]) << c.what << " axis " << k;
    if (c.observable[k]) {
      EXPECT_NEAR(m->angular_velocity[k], truth[k], 0.002) << c.what << " axis " << k;
    } else {
      EXPECT_TRUE(std::isnan(m->angular_velocity[k])) << c.what << " axis " << k;
      // Diagonal entry of axis k in the angular block: for yaw, (3 + 2) × 6 + 5 = 35. An unseen
      // axis must carry a variance above 1e6.
      EXPECT_GT(m->covariance[(3 + k) * 6 + 3 + k], 1e6) << c.what << " axis " << k;
    }
  }
  // An unobservable rotation moves every sensor's origin not at all once the
  // velocity changes by unobservable_velocity: p + u × rᵢ = 0.
  for (std::size_t k = 0; k < m->unobservable_rotations; ++k) {
    for (const Pose& pose : c.poses) {
      const Vector3 spin = cross(m->unobservable_axes[k], pose.translation);
      // For each unobservable axis u and each mount position r, the velocity change p must satisfy
      // p + u × r = 0 to within 1e-6.
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(m->unobservable_velocity[k][i] + spin[i], 0, 1e-6) << c.what;
    }
  }
  if (c.observable[2]) {
    // The turn is seen, so the velocity at the origin is the vehicle's (where
    // the yaw is not seen, it is taken as zero and the velocity follows).
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(m->velocity[k], v[k], 0.01) << c.what;
  }
}

// A rotation about the line through the sensors moves none of them. So the front-rear row loses
// roll, left-right loses pitch, the stacked pair loses yaw, and three non-collinear corners
// resolve everything.
INSTANTIATE_TEST_SUITE_P(
    Table, Mounting,
    ::testing::Values(
        MountingCase{"one sensor", {mount({1.5, 0, 0.5}, 0)}, {false, false, false}, 3},
        MountingCase{"front and rear on the x axis",
                     {mount({1.5, 0, 0.5}, 0), mount({-1.5, 0, 0.5}, 180)},
                     {false, true, true},
                     1},
        MountingCase{"left and right", {mount({0, 0.9, 0.5}, 90), mount({0, -0.9, 0.5}, -90)}, {true, false, true}, 1},
        MountingCase{
            "stacked (vertical baseline)", {mount({1, 0, 0.3}, 0), mount({1, 0, 1.8}, 0)}, {true, true, false}, 1},
        MountingCase{"three corners",
                     {mount({1.5, 0.8, 0.5}, 30), mount({1.5, -0.8, 0.5}, -30), mount({-1.5, 0, 1.2}, 180)},
                     {true, true, true},
                     0}),
    [](const ::testing::TestParamInfo<MountingCase>& param) {
      // Parameterised test names may hold only letters, digits and underscores, so "left and
      // right" becomes "left_and_right". The unsigned char cast keeps std::isalnum defined for
      // negative char values.
      std::string name = param.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(RigMotion, MissingAndFailingSensorsAreLeftOutAndSaid) {
  const std::vector<Pose> poses{mount({1.5, 0, 0.5}, 0), mount({-1.5, 0, 0.5}, 180)};
  auto frames = rig_frames(poses, {10, 0, 0}, 0.0, 0.01, 3, 0);
  auto rig = views(frames);
  RigMotionWorkspace workspace;

  // With one sensor left, no rotation is observable (as in the one-sensor row), yet the velocity
  // still comes out at 10 m/s because the yaw rate here is 0.
  rig[1].present = false;  // the rear sensor is late
  auto m = estimate_rig_motion(rig, poses, {}, workspace);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->sensors_used, 1u);
  EXPECT_EQ(workspace.status(1), RigSensorStatus::Missing);
  EXPECT_FALSE(m->any_rotation_observable());
  EXPECT_NEAR(m->velocity[0], 10, 0.01);

  // The expected message says that none of these default-constructed points is valid. It names the
  // reason for each sensor left out.
  std::vector<PointDataWrapper> invalid(frames[0].points.size());  // every point dropped
  rig[0].points = PointView(std::span<const PointDataWrapper>(invalid));
  m = estimate_rig_motion(rig, poses, {}, workspace);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "no sensor's frame gives a usable estimate (sensor 1: no frame; sensor 0: none of the frame's 24576 "
            "points is valid)");
  // After the failed call, the workspace records sensor 0 as Failed.
  EXPECT_EQ(workspace.status(0), RigSensorStatus::Failed);
}

TEST(RigMotion, RefusesMismatchedInput) {
  const std::vector<Pose> poses{mount({1.5, 0, 0.5}, 0), mount({-1.5, 0, 0.5}, 180)};
  auto frames = rig_frames(poses, {10, 0, 0}, 0.0, 0.0, 3, 0);
  auto rig = views(frames);
  RigMotionWorkspace workspace;
  std::vector<Pose> skewed = poses;
  // The quaternion {1, 0, 0, 0.1} has norm √1.01, not 1, so the pose is refused.
  skewed[1].rotation = {1, 0, 0, 0.1};
  bool one_flag[1] = {false};
  std::vector<RigFrame> bad_mask = rig;
  // A mask of 1 flag against a frame of 24576 points.
  bad_mask[0].moving = std::span<bool>(one_flag, 1);
  RigMotionOptions negative;
  negative.max_angular_sigma = -1;
  struct Case {
    std::span<const RigFrame> frames;
    std::span<const Pose> poses;
    RigMotionOptions options;
    const char* error;
  };
  const Case cases[] = {
      {std::span(rig).first(1), poses, {}, "1 frames for 2 sensor poses: one frame (or none) per sensor"},
      {{}, {}, {}, "no sensors"},
      {rig, skewed, {}, "sensor 1: the pose is not finite or its quaternion not of unit norm"},
      {bad_mask, poses, {}, "sensor 0: 1 moving flags for 24576 points"},
      {rig, poses, negative, "max_angular_sigma must be positive and finite, got -1"},
  };
  for (const Case& c : cases) {
    const auto m = estimate_rig_motion(c.frames, c.poses, c.options, workspace);
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST(RigMotion, MovingMasksMatchTheSingleSensorOnes) {
  const std::vector<Pose> poses{mount({1.5, 0, 0.5}, 0), mount({-1.5, 0, 0.5}, 180)};
  World world;
  world.boxes.push_back({{25, 2, 0}, {2, 1, 1}, {-8, 0, 0}});  // oncoming car
  std::vector<DriveFrame> frames;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    frames.push_back(drive_frame(world, Ego{sensor_velocity(poses[i], {10, 0, 0}, {0, 0, 0.2}), {}, 0.2},
                                 Scan{.velocity_noise = 0.01, .seed = 5u + static_cast<std::uint32_t>(i)}));
  }
  auto rig = views(frames);
  std::vector<std::unique_ptr<bool[]>> masks;
  for (std::size_t i = 0; i < rig.size(); ++i) {
    masks.push_back(std::make_unique<bool[]>(frames[i].points.size()));
    // Giving each RigFrame a mask asks estimate_rig_motion to fill it in.
    rig[i].moving = std::span<bool>(masks[i].get(), frames[i].points.size());
  }
  RigMotionWorkspace workspace;
  const auto m = estimate_rig_motion(rig, poses, {}, workspace);
  ASSERT_TRUE(m.ok()) << m.error().message();
  for (std::size_t i = 0; i < rig.size(); ++i) {
    auto own = std::make_unique<bool[]>(frames[i].points.size());
    MotionWorkspace w;
    // A single-sensor estimate_and_mark on the same points and frame time. The rig's masks must
    // match it flag for flag.
    ASSERT_TRUE(
        estimate_and_mark(rig[i].points, rig[i].frame_time_ns, std::span<bool>(own.get(), frames[i].points.size()), w)
            .ok());
    std::size_t moving = 0;
    for (std::size_t p = 0; p < frames[i].points.size(); ++p) {
      ASSERT_EQ(masks[i][p], own[p]) << "sensor " << i << " point " << p;
      moving += masks[i][p];
    }
    if (i == 0) {
      EXPECT_GT(moving, 100u);  // the front sensor sees the car
    }
  }
}

}  // namespace
}  // namespace halvex::motion
