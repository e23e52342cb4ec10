// Several sensors on one vehicle: each sees the world through its mount, on
// its own clock, and the rig hands out their frames as they complete.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "sim/simulated_rig.h"

namespace halvex::sim {
namespace {

// The test's own mount arithmetic, independent of the simulator's: a yaw
// (and pitch) turned sensor at an offset, as a rotation matrix.
struct TestMount {
  Vec3 offset;
  double yaw = 0;
  double pitch = 0;  // about the sensor's y axis, after the yaw

  Vec3 turn(const Vec3& v) const {  // sensor axes -> vehicle axes: Rz(yaw) Ry(pitch) v
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const Vec3 p{cp * v.x + sp * v.z, v.y, -sp * v.x + cp * v.z};
    return {std::cos(yaw) * p.x - std::sin(yaw) * p.y, std::sin(yaw) * p.x + std::cos(yaw) * p.y, p.z};
  }
  Vec3 turn_back(const Vec3& v) const {
    const Vec3 p{std::cos(yaw) * v.x + std::sin(yaw) * v.y, -std::sin(yaw) * v.x + std::cos(yaw) * v.y, v.z};
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    return {cp * p.x - sp * p.z, p.y, sp * p.x + cp * p.z};
  }
  Mount mount() const {
    // Hamilton: q = q_yaw * q_pitch.
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2), cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    return {offset, Rotation::from_quaternion(cy * cp, -sy * sp, cy * sp, sy * cp)};
  }
};

Vec3 rotate_z(const Vec3& v, double angle) {
  return {std::cos(angle) * v.x - std::sin(angle) * v.y, std::sin(angle) * v.x + std::cos(angle) * v.y, v.z};
}

std::int64_t frame_time_ns(const HalvexFrameWrapper& frame) {
  return frame.header.timestamp_seconds * 1'000'000'000 + frame.header.timestamp_nanoseconds;
}

// Two sensors looking ahead, turned 25° apart, 1.6 m apart, a third looking
// back and down, clocks a few milliseconds off, on a vehicle turning at
// 0.4 rad/s down the street: every point of every sensor, taken through the
// test's own mount into the vehicle's axes at one common time, lands where
// the truth puts it then (the same place for every sensor) and lies on the
// street's static surfaces, and its radial velocity is that
// of R_m^T (v + w x r).
TEST(SimulatedRig, PointsLandThroughTheirMountsWithTheMountsVelocity) {
  const TestMount mounts[] = {{{1.8, 0.8, 0.2}, 0.22, 0}, {{1.8, -0.8, 0.2}, -0.22, 0}, {{-1.2, 0, 0.6}, 3.0, 0.12}};
  SensorSimulatorConfig vehicle;
  vehicle.ramps_per_frame = 2048;
  vehicle.start_time_ns = 1'750'000'000'000'000'000ull;
  vehicle.motion.velocity = {8, 0, 0};
  vehicle.motion.yaw_rate = 0.4;
  std::vector<RigSensor> sensors;
  for (std::size_t i = 0; i < 3; ++i) {
    RigSensor sensor;
    sensor.mount = mounts[i].mount();
    sensor.clock_offset_ns = static_cast<std::int64_t>(i) * 3'000'000 - 2'000'000;
    sensor.frame_phase_ns = static_cast<std::int64_t>(i) * 11'000'000;
    sensors.push_back(sensor);
  }
  auto rig = SimulatedRig::create(Scene::street({8, false}), vehicle, sensors);
  ASSERT_TRUE(rig.ok()) << rig.error().chain();
  const Scene& scene = (*rig)->drive(0).simulator().scene();
  HalvexFrameWrapper frame;
  FrameTruth truth;
  std::int64_t last_completion = 0;
  const std::int64_t common_true_ns = static_cast<std::int64_t>(vehicle.start_time_ns) + 25'000'000;
  std::size_t frames_of[3] = {};
  for (int k = 0; k < 9; ++k) {
    Result<std::size_t> sensor = (*rig)->next(frame, truth);
    ASSERT_TRUE(sensor.ok()) << sensor.error().chain();
    const std::size_t i = *sensor;
    ++frames_of[i];
    const TestMount& m = mounts[i];
    EXPECT_EQ(truth.clock_offset_ns, sensors[i].clock_offset_ns);
    EXPECT_EQ(truth.time_ns, frame_time_ns(frame)) << "times on the sensor's own clock";
    const std::int64_t true_start = truth.time_ns - truth.clock_offset_ns;
    const std::int64_t completion = true_start + 2047 * 16384;
    EXPECT_GE(completion, last_completion) << "frames come out as they complete";
    last_completion = completion;
    // The vehicle at the frame's true time, by the route's closed form.
    const double drive_s = static_cast<double>(true_start - static_cast<std::int64_t>(vehicle.start_time_ns)) * 1e-9;
    EXPECT_NEAR(truth.drive_time_s, drive_s, 1e-9);
    // One true time for every sensor's frames, on this sensor's clock.
    const std::int64_t common_ns = common_true_ns + truth.clock_offset_ns;
    const SensorPose at_common = truth.vehicle_at(common_ns);
    std::size_t on_surface = 0, static_points = 0;
    double worst_velocity = 0;
    for (const PointDataWrapper& p : frame.points) {
      const RayTruth* ray = truth.find(p);
      ASSERT_NE(ray, nullptr);
      const std::int64_t t = frame_time_ns(frame) + p.nanosecs_since_frame;
      const SensorPose v = truth.vehicle_at(t);
      // The sensor's velocity, own axes: R_m^T (v + w x r).
      const Vec3 w_cross_r{-v.yaw_rate * m.offset.y, v.yaw_rate * m.offset.x, 0};
      const Vec3 own = m.turn_back(v.velocity + w_cross_r);
      const Vec3 measured{p.x, p.y, p.z};
      const Vec3 direction = measured * (1 / norm(measured));
      if (ray->moving) continue;
      ++static_points;
      worst_velocity = std::max(worst_velocity, std::abs(p.radial_vel + dot(direction, own)));
      // Into the vehicle's axes, to the world at the point's time, and
      // back into the vehicle's axes at the common time.
      const Vec3 in_vehicle = m.turn(measured) + m.offset;
      const Vec3 world = v.position + rotate_z(in_vehicle, v.yaw);
      on_surface += scene.static_distance(world) < 2e-3 ? 1 : 0;
      const Vec3 at_common_time = rotate_z(world - at_common.position, -at_common.yaw);
      const Vec3 truth_in_vehicle = m.turn(truth.position_at(*ray, common_ns)) + m.offset;
      ASSERT_LT(norm(at_common_time - truth_in_vehicle), 2e-3) << "sensor " << i;
    }
    EXPECT_GT(static_points, 1000u) << "sensor " << i;
    EXPECT_EQ(on_surface, static_points) << "sensor " << i;
    EXPECT_LT(worst_velocity, 1e-4) << "sensor " << i;
  }
  for (const std::size_t n : frames_of) EXPECT_EQ(n, 3u) << "the sensors take turns";
}

TEST(SimulatedRig, RefusesWhatItCannotSimulate) {
  SensorSimulatorConfig vehicle;
  vehicle.ramps_per_frame = 512;
  EXPECT_FALSE(SimulatedRig::create(Scene::demo(), vehicle, {}).ok());
  std::vector<RigSensor> sensors(2);
  sensors[1].frame_phase_ns = -1;
  auto rig = SimulatedRig::create(Scene::demo(), vehicle, sensors);
  ASSERT_FALSE(rig.ok());
  EXPECT_NE(rig.error().chain().find("sensor 1: the frame phase must not be negative"), std::string::npos);
}

}  // namespace
}  // namespace halvex::sim
