// A sensor moving through the simulated world: its pose in closed form, the
// frames the sensor client's pipeline makes of the drive, and their ground
// truth.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include <gtest/gtest.h>

#include "sim/ground_truth.h"
#include "sim/sensor_motion.h"
#include "sim/simulated_drive.h"

namespace halvex::sim {
namespace {

Vec3 rotate_z(const Vec3& v, double angle) {
  return {std::cos(angle) * v.x - std::sin(angle) * v.y, std::sin(angle) * v.x + std::cos(angle) * v.y, v.z};
}

SensorMotion moving(Vec3 velocity, Vec3 acceleration = {}, double yaw_rate = 0) {
  SensorMotion m;
  m.velocity = velocity;
  m.acceleration = acceleration;
  m.yaw_rate = yaw_rate;
  return m;
}

// The world position by brute force: the midpoint rule over many steps.
Vec3 integrated_position(const SensorMotion& m, double t) {
  const int steps = 200000;
  const double h = t / steps;
  Vec3 p;
  for (int i = 0; i < steps; ++i) {
    const double s = (i + 0.5) * h;
    p = p + rotate_z(m.velocity + m.acceleration * s, m.yaw_rate * s) * h;
  }
  return p;
}

TEST(SensorMotion, PoseMatchesTheIntegratedVelocity) {
  const struct {
    const char* name;
    SensorMotion motion;
    double t;
  } cases[] = {
      {"at rest", {}, 3.0},
      {"straight on", moving({20, 0, 0}), 2.0},
      {"sideways and up", moving({0, -3, 0.5}), 1.5},
      {"accelerating", moving({5, 0, 0}, {3, 0, 0}), 2.0},
      {"braking while climbing", moving({15, 1, 0}, {-4, 0, 0.2}), 1.0},
      {"a bend", moving({10, 0, 0}, {}, 0.5), 3.0},
      {"a bend to the right, speeding up", moving({10, 0.5, 0}, {3, -1, 0}, -0.5), 2.5},
      {"a barely curving road", moving({20, 0, 0}, {1, 0, 0}, 1e-5), 4.0},
      {"a turn on the spot", moving({}, {}, 2.0), 1.0},
  };
  for (const auto& c : cases) {
    const SensorPose pose = pose_at(c.motion, c.t);
    const Vec3 expected = integrated_position(c.motion, c.t);
    EXPECT_NEAR(pose.position.x, expected.x, 1e-6) << c.name;
    EXPECT_NEAR(pose.position.y, expected.y, 1e-6) << c.name;
    EXPECT_NEAR(pose.position.z, expected.z, 1e-6) << c.name;
    EXPECT_NEAR(pose.yaw, c.motion.yaw_rate * c.t, 1e-12) << c.name;
    const Vec3 v = c.motion.velocity + c.motion.acceleration * c.t;
    EXPECT_NEAR(norm(pose.velocity - v), 0.0, 1e-12) << c.name;
    // Sensor axes and back.
    const Vec3 p{3, -2, 1};
    EXPECT_NEAR(norm(pose.to_sensor(pose.to_world(p)) - p), 0.0, 1e-12) << c.name;
  }
}

SensorSimulatorConfig drive_config(const SensorMotion& motion, std::uint16_t ramps = 2048) {
  SensorSimulatorConfig config;
  config.ramps_per_frame = ramps;
  config.first_frame_count = 3;
  config.start_time_ns = 1'750'000'000'000'000'000ull;
  config.motion = motion;
  return config;
}

std::int64_t frame_time_ns(const HalvexFrameWrapper& frame) {
  return frame.header.timestamp_seconds * 1'000'000'000 + frame.header.timestamp_nanoseconds;
}

std::int64_t point_time_ns(const HalvexFrameWrapper& frame, const PointDataWrapper& p) {
  return frame_time_ns(frame) + p.nanosecs_since_frame;
}

// Through the whole pipeline, every point of a frame is the ray the truth
// says, at the range and with the radial velocity the sensor's own motion at
// the point's time gives it: static points at -d.v(t), movers at d.(u - v(t)).
TEST(SimulatedDrive, PointsMatchTheirRaysAtTheirOwnTimes) {
  const struct {
    const char* name;
    SensorMotion motion;
    bool lorry;
  } cases[] = {
      {"at rest", {}, false},
      {"straight on", moving({15, 0, 0}), false},
      {"accelerating in a bend", moving({10, 0, 0}, {3, 0, 0}, 0.5), false},
      {"reversing, lorry alongside", moving({-4, 0.3, 0}, {}, -0.2), true},
  };
  for (const auto& c : cases) {
    const double pace = c.motion.velocity.x;
    auto drive = SimulatedDrive::create(Scene::street({pace, c.lorry}), drive_config(c.motion));
    ASSERT_TRUE(drive.ok()) << c.name << ": " << drive.error().chain();
    HalvexFrameWrapper frame;
    FrameTruth truth;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE((*drive)->next(frame, truth).ok()) << c.name;
      EXPECT_EQ(truth.time_ns, frame_time_ns(frame)) << c.name;
      EXPECT_EQ(truth.rays.size(), 1024u * 8) << c.name;
      std::size_t matched = 0, moving = 0;
      double worst_position = 0, worst_velocity = 0;
      for (const PointDataWrapper& p : frame.points) {
        const RayTruth* ray = truth.find(p);
        ASSERT_NE(ray, nullptr) << c.name;
        ASSERT_TRUE(ray->hit) << c.name;
        ASSERT_EQ(ray->time_ns, point_time_ns(frame, p)) << c.name;
        ASSERT_EQ(ray->point_index, p.point_index) << c.name;
        const Vec3 measured{p.x, p.y, p.z};
        worst_position = std::max(worst_position, norm(measured - ray->position));
        // The truth's velocity of the sensor at the point's own time.
        const SensorPose sensor = truth.sensor_at(ray->time_ns);
        const double expected = dot(ray->direction, ray->object_velocity - sensor.velocity);
        worst_velocity = std::max(worst_velocity, std::abs(p.radial_vel - expected));
        EXPECT_NEAR(ray->radial_velocity, expected, 1e-9) << c.name;
        EXPECT_EQ(ray->moving, ray->object >= 0) << c.name;
        if (!ray->moving) {
          EXPECT_EQ(norm(ray->object_velocity), 0.0) << c.name;
        }
        ++matched;
        moving += ray->moving ? 1 : 0;
      }
      EXPECT_GT(matched, truth.hits() * 9 / 10) << c.name << ": the pipeline keeps nearly every hit";
      // The sensor client's float32 arithmetic is the only error left.
      EXPECT_LT(worst_position, 1e-4) << c.name;
      EXPECT_LT(worst_velocity, 1e-4) << c.name;
      EXPECT_GT(moving, 50u) << c.name;
    }
  }
}

// The frames' sign convention: a static surface the sensor closes in on has
// a negative radial velocity, one it moves away from a positive one.
TEST(SimulatedDrive, ApproachingIsNegative) {
  const struct {
    const char* name;
    Vec3 velocity;
    Plane wall;
    double sign;
  } cases[] = {
      {"driving at a wall ahead", {5, 0, 0}, {{1, 0, 0}, 30, 0.7f}, -1},
      {"backing away from it", {-5, 0, 0}, {{1, 0, 0}, 30, 0.7f}, 1},
      {"sliding towards a wall on the left", {0, 2, 0}, {{0, 1, 0}, 5, 0.7f}, -1},
      {"rising towards a ceiling", {0, 0, 1}, {{0, 0, 1}, 3, 0.7f}, -1},
  };
  for (const auto& c : cases) {
    Scene scene;
    scene.planes.push_back(c.wall);
    auto drive = SimulatedDrive::create(scene, drive_config(moving(c.velocity)));
    ASSERT_TRUE(drive.ok()) << c.name;
    HalvexFrameWrapper frame;
    FrameTruth truth;
    ASSERT_TRUE((*drive)->next(frame, truth).ok()) << c.name;
    ASSERT_GT(frame.points.size(), 500u) << c.name;
    for (const PointDataWrapper& p : frame.points) ASSERT_GT(p.radial_vel * c.sign, 0.0f) << c.name;
  }
}

// The world moves within a frame: driving at 20 m/s towards a wall, a
// column scanned later sees the wall nearer, by 20 m/s times the time
// between, and the truth's positions at the reference time undo it.
TEST(SimulatedDrive, TheWorldMovesPointByPointWithinAFrame) {
  Scene scene;
  scene.planes.push_back(Plane{{1, 0, 0}, 40, 0.7f});
  const SensorMotion motion = moving({20, 0, 0});
  auto drive = SimulatedDrive::create(scene, drive_config(motion, 6144));
  ASSERT_TRUE(drive.ok());
  HalvexFrameWrapper frame;
  FrameTruth truth;
  for (int k = 0; k < 2; ++k) {  // both scan directions
    ASSERT_TRUE((*drive)->next(frame, truth).ok());
    const double wall_at_frame_time = 40 - truth.sensor.position.x;
    double first_x = 0, last_x = 0;
    std::int32_t first_t = -1, last_t = -1;
    for (const PointDataWrapper& p : frame.points) {
      const double dt = p.nanosecs_since_frame * 1e-9;
      EXPECT_NEAR(p.x, wall_at_frame_time - 20 * dt, 2e-3);
      if (first_t < 0) first_t = p.nanosecs_since_frame, first_x = p.x;
      last_t = p.nanosecs_since_frame, last_x = p.x;
      const RayTruth* ray = truth.find(p);
      ASSERT_NE(ray, nullptr);
      EXPECT_NEAR(ray->reference_position.x, wall_at_frame_time, 1e-9);
      EXPECT_NEAR(norm(truth.position_at(*ray, truth.reference_time_ns) - ray->reference_position), 0.0, 1e-9);
    }
    EXPECT_NEAR(first_x - last_x, 20 * (last_t - first_t) * 1e-9, 3e-3) << "about 2 m over a 100 ms frame";
  }
}

// Radial-velocity noise has the asked standard deviation and no bias, and
// leaves the truth as it was. (The spatial outlier filter is off: with
// large noise it would drop the points that stray furthest.)
TEST(SimulatedDrive, VelocityNoiseHasTheAskedSpread) {
  for (const double sigma : {0.02, 0.2}) {
    SensorSimulatorConfig config = drive_config(moving({10, 0, 0}));
    config.velocity_noise_mps = sigma;
    peltra::PeltraConfig client = peltra::PeltraConfig::defaults();
    client.spatial_filter.min_neighbors = 0;
    auto drive = SimulatedDrive::create(Scene::street(), config, client);
    ASSERT_TRUE(drive.ok());
    HalvexFrameWrapper frame;
    FrameTruth truth;
    double sum = 0, sum2 = 0;
    std::size_t n = 0;
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE((*drive)->next(frame, truth).ok());
      for (const PointDataWrapper& p : frame.points) {
        const double e = p.radial_vel - truth.find(p)->radial_velocity;
        sum += e;
        sum2 += e * e;
        ++n;
      }
    }
    ASSERT_GT(n, 5000u);
    const double mean = sum / n;
    const double sd = std::sqrt(sum2 / n - mean * mean);
    EXPECT_NEAR(sd, sigma, 0.05 * sigma) << sigma;
    EXPECT_LT(std::abs(mean), 4 * sigma / std::sqrt(static_cast<double>(n))) << sigma;
  }
}

// The street's traffic: the objects the estimates are tried on, as the truth
// tells them apart.
TEST(SimulatedDrive, StreetTrafficMovesInSeveralDirections) {
  const SensorMotion motion = moving({10, 0, 0});
  for (const bool lorry : {false, true}) {
    auto drive = SimulatedDrive::create(Scene::street({10, lorry}), drive_config(motion, 6144));
    ASSERT_TRUE(drive.ok());
    HalvexFrameWrapper frame;
    FrameTruth truth;
    std::map<int, std::size_t> points_of;
    std::size_t blind = 0, crossing = 0, moving = 0, total = 0;
    for (int k = 0; k < 20; ++k) {
      ASSERT_TRUE((*drive)->next(frame, truth).ok());
      for (const PointDataWrapper& p : frame.points) {
        const RayTruth& ray = *truth.find(p);
        ++total;
        if (!ray.moving) continue;
        ++moving;
        ++points_of[ray.object];
        if (ray.object == 4) {
          ++crossing;
          if (std::abs(ray.object_radial_velocity) < 0.2) ++blind;
        }
      }
    }
    EXPECT_GT(points_of[0], 100u) << "oncoming";
    EXPECT_GT(points_of[2], 1000u) << "ahead, same direction";
    EXPECT_GT(crossing, 100u) << "crossing";
    EXPECT_GT(blind, crossing / 4) << "much of the crossing cyclist is Doppler-blind";
    const double share = static_cast<double>(moving) / total;
    if (lorry) {
      EXPECT_GT(points_of[3], total * 35 / 100) << "the lorry fills much of the view";
      EXPECT_GT(share, 0.4);
    } else {
      EXPECT_GT(share, 0.1);
    }
  }
}

// A drive that starts over every few frames repeats itself.
TEST(SimulatedDrive, RestartsEveryGivenNumberOfFrames) {
  SensorMotion motion = moving({12, 0, 0}, {2, 0, 0}, 0.3);
  motion.restart_frames = 4;
  auto drive = SimulatedDrive::create(Scene::street({12, false}), drive_config(motion, 512));
  ASSERT_TRUE(drive.ok());
  HalvexFrameWrapper frame;
  FrameTruth truth;
  std::vector<FrameTruth> truths;
  std::vector<std::size_t> sizes;
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE((*drive)->next(frame, truth).ok());
    truths.push_back(truth);
    sizes.push_back(frame.points.size());
  }
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(truths[k + 4].time_ns - truths[k].time_ns, 4 * 512 * 16384) << k;
    EXPECT_NEAR(norm(truths[k + 4].sensor.position - truths[k].sensor.position), 0.0, 1e-12) << k;
    EXPECT_NEAR(norm(truths[k + 4].sensor.velocity - truths[k].sensor.velocity), 0.0, 1e-12) << k;
    EXPECT_EQ(sizes[k + 4], sizes[k]) << k;
  }
  EXPECT_GT(norm(truths[3].sensor.position), 0.25) << "it did get somewhere before starting over";
}

}  // namespace
}  // namespace halvex::sim
