// The rig and rig-motion entry points of libhalvex.so: the same answers as
// the C++ layer on two sensors' frames of a turning drive, from poses and
// from a rig file, and a table of bad calls with their codes and texts.
#include "motion/rig_motion.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvex/rig.h"
#include "tests/motion/drive.h"

namespace halvex {
namespace {

using motion::testing::DriveFrame;

// Compares the C rig-motion entry points with motion::estimate_rig_motion on two sensors of one
// turning drive, first from poses passed directly, then from poses loaded from a rig file, and
// tabulates bad calls. TwoSensors builds both sensors' frames and their C copies. expect_same
// demands bit-equal fields, with NaN wherever a rotation axis is unobservable. kHalf is 1/√2, so
// the second sensor's quaternion {kHalf, 0, 0, kHalf} is a quarter turn about z.
constexpr double kHalf = 0.70710678118654752;

struct TwoSensors {
  // Sensor 0 has the identity rotation; sensor 1 sits to the side, turned a quarter turn about z.
  // The rig file in the first test repeats these exact values.
  std::vector<motion::Pose> poses{{{1.5, 0.0, 0.5}, {1, 0, 0, 0}}, {{0.0, 0.9, 0.6}, {kHalf, 0, 0, kHalf}}};
  std::vector<DriveFrame> frames;
  std::vector<std::vector<HalvexPoint>> points;

  TwoSensors() {
    for (std::size_t i = 0; i < poses.size(); ++i) {
      // Each sensor's own velocity follows from the rig moving at {9, 0.2, 0} while turning at
      // 0.35 about z, so the two sensors see different motions of the same drive.
      const motion::Vector3 own = motion::sensor_velocity(poses[i], {9, 0.2, 0}, {0, 0, 0.35});
      frames.push_back(motion::testing::drive_frame(
          {}, {own, {}, 0.35}, {.velocity_noise = 0.02, .seed = 40u + static_cast<std::uint32_t>(i)}));
      std::vector<HalvexPoint> c(frames.back().points.size());
      std::memcpy(c.data(), frames.back().points.data(), c.size() * sizeof(HalvexPoint));
      // Reserved is cleared so that the C copy does not depend on what the source held.
      for (HalvexPoint& p : c) p.reserved = 0;
      points.push_back(std::move(c));
    }
  }
  HalvexPose pose(std::size_t i) const {
    HalvexPose p{};
    std::memcpy(p.translation, poses[i].translation.data(), sizeof p.translation);
    std::memcpy(p.quaternion, poses[i].rotation.data(), sizeof p.quaternion);
    return p;
  }
  // Both frames share the time 2'000'000'000 ns; the last field is left null.
  HalvexRigFrame frame(std::size_t i) const { return {points[i].data(), points[i].size(), 2'000'000'000, nullptr}; }
};

void expect_same(const HalvexRigMotion& c, const motion::RigMotionEstimate& cpp) {
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(c.velocity[k], cpp.velocity[k]);
    // Axes the rig cannot observe carry NaN in the C struct, which EXPECT_EQ can never match,
    // hence the isnan check.
    if (cpp.angular_observable[k]) {
      EXPECT_EQ(c.angular_velocity[k], cpp.angular_velocity[k]);
    } else {
      EXPECT_TRUE(std::isnan(c.angular_velocity[k]));
    }
    EXPECT_EQ(c.angular_observable[k], cpp.angular_observable[k]);
  }
  EXPECT_EQ(std::memcmp(c.covariance, cpp.covariance.data(), sizeof c.covariance), 0);
  EXPECT_EQ(c.unobservable_rotations, static_cast<std::int32_t>(cpp.unobservable_rotations));
  EXPECT_EQ(c.sensors_used, cpp.sensors_used);
  EXPECT_EQ(c.time_ns, cpp.time_ns);
}

TEST(CRigMotion, GivesTheLibrarysAnswersFromPosesAndFromARigFile) {
  const TwoSensors s;
  motion::RigMotionWorkspace workspace;
  std::vector<motion::RigFrame> cpp_frames;
  for (std::size_t i = 0; i < 2; ++i) {
    cpp_frames.push_back(
        {true, motion::PointView(std::span<const PointDataWrapper>(s.frames[i].points)), 2'000'000'000, {}});
  }
  const auto cpp = motion::estimate_rig_motion(cpp_frames, s.poses, {}, workspace);
  ASSERT_TRUE(cpp.ok()) << cpp.error().message();
  // The fused estimate must recover the drive's yaw rate of 0.35 within 0.003.
  EXPECT_NEAR(cpp->angular_velocity[2], 0.35, 0.003);

  const HalvexPose poses[2] = {s.pose(0), s.pose(1)};
  const HalvexRigFrame f0 = s.frame(0), f1 = s.frame(1);
  const HalvexRigFrame* frames[2] = {&f0, &f1};
  HalvexRigMotion c{};
  ASSERT_EQ(halvex_motion_estimate_poses(poses, frames, 2, nullptr, &c), HALVEX_MOTION_OK)
      << halvex_motion_last_error();
  expect_same(c, *cpp);

  // The process id in the directory name keeps concurrent test runs from sharing one file.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("capi_rig_test_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "rig.json").string();
  std::ofstream(path) << R"({"sensors": [
    {"name": "front", "config": {"receiver": {"multicast": {"bind_addr": "0.0.0.0:7501"}}},
     "pose": {"translation": [1.5, 0.0, 0.5], "quaternion": [1, 0, 0, 0]}},
    {"name": "left", "config": {"receiver": {"multicast": {"bind_addr": "0.0.0.0:7502"}}},
     "pose": {"translation": [0.0, 0.9, 0.6], "quaternion": [0.70710678118654752, 0, 0, 0.70710678118654752]}}]})";
  HalvexRig* rig = halvex_rig_load(path.c_str());
  // The directory is removed right after loading, so the estimate below works from the loaded rig
  // alone.
  std::filesystem::remove_all(dir);
  ASSERT_NE(rig, nullptr) << halvex_rig_last_error();
  HalvexRigMotion from_rig{};
  // Same frames, with the poses now taken from the file: the result must equal the C++ one, just
  // as the direct-pose call did.
  ASSERT_EQ(halvex_motion_estimate_rig(rig, frames, 2, nullptr, &from_rig), HALVEX_MOTION_OK);
  expect_same(from_rig, *cpp);
  halvex_rig_free(rig);
}

TEST(CRigMotion, BadCallsGiveTheirCodeAndCause) {
  const TwoSensors s;
  const HalvexPose good[2] = {s.pose(0), s.pose(1)};
  HalvexPose skewed[2] = {s.pose(0), s.pose(1)};
  // The quaternion {0.9, 0, 0, kHalf} has a norm of about 1.145, not 1.
  skewed[1].quaternion[0] = 0.9;
  HalvexPose far[2] = {s.pose(0), s.pose(1)};
  far[0].translation[2] = std::nan("");
  const HalvexRigFrame f0 = s.frame(0), f1 = s.frame(1);
  const HalvexRigFrame* frames[2] = {&f0, &f1};
  const HalvexRigFrame* none[2] = {nullptr, nullptr};
  // A frame claiming 5 points with no array; the error must name its sensor index.
  const HalvexRigFrame broken{nullptr, 5, 0, nullptr};
  const HalvexRigFrame* with_broken[2] = {&f0, &broken};
  HalvexRigMotionOptions bad_sigma;
  halvex_motion_default_rig_options(&bad_sigma);
  bad_sigma.max_angular_sigma = 0;
  HalvexRigMotionOptions bad_acceleration;
  halvex_motion_default_rig_options(&bad_acceleration);
  bad_acceleration.sensor.acceleration = 9;
  HalvexRigMotion motion{};
  struct Case {
    const HalvexPose* poses;
    const HalvexRigFrame* const* frames;
    std::size_t count;
    const HalvexRigMotionOptions* options;
    HalvexRigMotion* motion;
    std::int32_t code;
    const char* text;
  };
  // Each row calls halvex_motion_estimate_poses. A count of 0 is a bad option, since a rig takes 1
  // to 64 sensors. Two null frame pointers leave no usable sensor, and the text lists each
  // sensor's cause.
  const Case cases[] = {
      {good, frames, 2, nullptr, nullptr, HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null"},
      {nullptr, frames, 2, nullptr, &motion, HALVEX_MOTION_ERROR_NULL_ARGUMENT, "poses is null"},
      {good, nullptr, 2, nullptr, &motion, HALVEX_MOTION_ERROR_NULL_ARGUMENT, "frames is null"},
      {good, frames, 0, nullptr, &motion, HALVEX_MOTION_ERROR_BAD_OPTION, "0 sensors; a rig has 1 to 64"},
      {skewed, frames, 2, nullptr, &motion, HALVEX_MOTION_ERROR_BAD_POSE,
       "sensor 1: the pose is not finite or its quaternion not of unit norm"},
      {far, frames, 2, nullptr, &motion, HALVEX_MOTION_ERROR_BAD_POSE,
       "sensor 0: the pose is not finite or its quaternion not of unit norm"},
      {good, with_broken, 2, nullptr, &motion, HALVEX_MOTION_ERROR_NULL_ARGUMENT, "sensor 1: points is null"},
      {good, frames, 2, &bad_sigma, &motion, HALVEX_MOTION_ERROR_BAD_OPTION,
       "max_angular_sigma must be positive and finite, got 0"},
      {good, frames, 2, &bad_acceleration, &motion, HALVEX_MOTION_ERROR_BAD_OPTION,
       "option acceleration has no value 9"},
      {good, none, 2, nullptr, &motion, HALVEX_MOTION_ERROR_NO_USABLE_SENSOR,
       "no sensor's frame gives a usable estimate (sensor 0: no frame; sensor 1: no frame)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halvex_motion_estimate_poses(c.poses, c.frames, c.count, c.options, c.motion), c.code) << c.text;
    EXPECT_STREQ(halvex_motion_last_error(), c.text);
  }
  // The rig-file entry point checks its rig pointer too.
  EXPECT_EQ(halvex_motion_estimate_rig(nullptr, frames, 2, nullptr, &motion), HALVEX_MOTION_ERROR_NULL_ARGUMENT);
  EXPECT_STREQ(halvex_motion_last_error(), "rig is null");
  EXPECT_STREQ(halvex_motion_error_string(HALVEX_MOTION_ERROR_NO_USABLE_SENSOR),
               "no sensor's frame gives a usable estimate");
}

}  // namespace
}  // namespace halvex
