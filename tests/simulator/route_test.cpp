// The route: a motion of several segments, the scene it drives through, and
// the truth of frames taken along it.
#include "sim/route.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/simulated_drive.h"

namespace halvex::sim {
namespace {

Vec3 rotate_z(const Vec3& v, double angle) {
  return {std::cos(angle) * v.x - std::sin(angle) * v.y, std::sin(angle) * v.x + std::cos(angle) * v.y, v.z};
}

// The world position by brute force: the midpoint rule over the velocity in
// world axes, the yaw and the own-axes velocity integrated step by step too.
Vec3 integrated_position(const SensorMotion& motion, double t, int steps) {
  const double h = t / steps;
  Vec3 p;
  for (int i = 0; i < steps; ++i) {
    const SensorPose at = pose_at(motion, (i + 0.5) * h);
    p = p + rotate_z(at.velocity, at.yaw) * h;
  }
  return p;
}

SensorMotion zigzag() {
  SensorMotion m;
  m.velocity = {6, 0.5, 0};
  m.route = {
      {2, {1, 0, 0.1}, 0.4, "a"}, {1.5, {-2, 0.3, 0}, -0.7, "b"}, {3, {0, 0, 0}, 0, "b"}, {1, {2, 0, 0}, 1.1, "c"}};
  return m;
}

TEST(Route, PoseIsContinuousAndMatchesTheIntegratedVelocity) {
  for (const SensorMotion& motion : {zigzag(), route_motion()}) {
    const double end = motion.duration_s();
    // Across every boundary: position, yaw and velocity do not jump.
    double boundary = 0;
    for (const MotionSegment& segment : motion.route) {
      boundary += segment.duration_s;
      const SensorPose before = pose_at(motion, boundary - 1e-9);
      const SensorPose after = pose_at(motion, boundary + 1e-9);
      EXPECT_LT(norm(after.position - before.position), 1e-7) << boundary;
      EXPECT_NEAR(after.yaw, before.yaw, 1e-8) << boundary;
      EXPECT_LT(norm(after.velocity - before.velocity), 1e-7) << boundary;
    }
    // The yaw is the integral of the yaw rate; the velocity that of the acceleration.
    double yaw = 0;
    Vec3 velocity = motion.velocity;
    for (const MotionSegment& segment : motion.route) {
      yaw += segment.yaw_rate * segment.duration_s;
      velocity = velocity + segment.acceleration * segment.duration_s;
    }
    EXPECT_NEAR(pose_at(motion, end).yaw, yaw, 1e-9);
    EXPECT_LT(norm(pose_at(motion, end).velocity - velocity), 1e-9);
    // Midway, at the end and past it (the last segment goes on).
    for (const double t : {end * 0.37, end, end + 2}) {
      const Vec3 expected = integrated_position(motion, t, 400000);
      EXPECT_LT(norm(pose_at(motion, t).position - expected), 1e-5) << t;
    }
  }
}

TEST(Route, DrivesAStreetATurnAndATunnel) {
  const SensorMotion motion = route_motion();
  EXPECT_NEAR(motion.duration_s(), 60, 1e-9);
  std::set<std::string> sections;
  double slowest = 1e9, fastest = 0;
  for (double t = 0; t < 60; t += 0.05) {
    sections.insert(std::string(motion.section_at(t)));
    const double speed = norm(pose_at(motion, t).velocity);
    if (motion.section_at(t) == "tunnel") slowest = std::min(slowest, speed), fastest = std::max(fastest, speed);
  }
  EXPECT_EQ(sections, (std::set<std::string>{"street", "turn", "tunnel"}));
  // From standstill, as a recording usually begins, up to speed within seconds.
  EXPECT_EQ(norm(pose_at(motion, 0).velocity), 0);
  EXPECT_NEAR(norm(pose_at(motion, 1).velocity), 2.5, 1e-12);
  EXPECT_NEAR(norm(pose_at(motion, 10).velocity), 10, 1e-12);
  EXPECT_EQ(motion.section_at(10), "street");
  EXPECT_EQ(motion.section_at(22), "turn");
  EXPECT_EQ(motion.section_at(59), "tunnel");
  EXPECT_LT(slowest, 5) << "the tunnel has a stretch of braking";
  EXPECT_GT(fastest, 9.9);
  // After the turn the sensor heads along +y, a quarter turn left.
  EXPECT_NEAR(pose_at(motion, 30).yaw, std::numbers::pi / 2, 1e-12);
  const SensorPose end = pose_at(motion, 60);
  EXPECT_GT(end.position.y, 250);
  // The scene's static world is all round the road; the sensor never enters it.
  const Scene scene = route_scene();
  for (double t = 0; t < 60; t += 0.1) {
    EXPECT_GT(scene.static_distance(pose_at(motion, t).position), 1.4) << t;
  }
}

// Looking sideways from the street's centre line at every quarter metre of
// the street (the traffic long gone, above the parked cars): facades at
// different setbacks with no long stretch of one flat front, and posts or
// trees at the kerb every 10 to 15 m on both sides, so that zero motion does
// not match a frame to the one before.
TEST(Route, TheStreetHasStructureAlongItOnBothSides) {
  const Scene scene = route_scene();
  const double turn_start = 20;
  const double street_end = pose_at(route_motion(), turn_start).position.x;
  for (const double side : {1.0, -1.0}) {
    std::set<long> setbacks;  // facade distances, centimetres
    double run_start = 0, longest_run = 0, last_kerb = 0, widest_kerb_gap = 0;
    long previous = -1;
    for (double x = 0; x < street_end - 15; x += 0.25) {
      const auto hit = scene.trace_ray({x, 0, 0.9}, {0, side, 0}, 1000);
      const long distance = hit ? std::lround(hit->range * 100) : -1;
      if (distance >= 900) setbacks.insert(distance);
      if (distance > 0 && distance < 900) {
        widest_kerb_gap = std::max(widest_kerb_gap, x - last_kerb);
        last_kerb = x;
      }
      if (distance != previous) run_start = x, previous = distance;
      longest_run = std::max(longest_run, x - run_start);
    }
    EXPECT_GE(setbacks.size(), 5u) << side;
    EXPECT_GE(*setbacks.rbegin() - *setbacks.begin(), 250) << side << ": setbacks from 0.5 to 3 m";
    EXPECT_LT(longest_run, 25) << side << ": no long flat front";
    EXPECT_LE(widest_kerb_gap, 15.5) << side;
  }
}

SensorSimulatorConfig route_config(double start_s, std::uint16_t ramps) {
  SensorSimulatorConfig config;
  config.ramps_per_frame = ramps;
  config.start_time_ns = 1'750'000'000'000'000'000ull;
  config.motion = route_motion();
  config.drive_start_s = start_s;
  return config;
}

// Frames taken on the street, in the turn and in the tunnel: every static
// point of the truth lies on a static surface at its own time, and where
// the truth puts it at the frame's reference time, taken to world axes
// through the reference pose, too; the tunnel is featureless and its far
// end out of reach.
TEST(Route, StaticPointsStayOnTheStaticSurfaces) {
  const struct {
    const char* section;
    double start_s;
  } cases[] = {{"street", 8}, {"turn", 21.5}, {"tunnel", 39}};
  const double tunnel_x = pose_at(route_motion(), 30).position.x;
  for (const auto& c : cases) {
    auto drive = SimulatedDrive::create(route_scene(), route_config(c.start_s, 2048));
    ASSERT_TRUE(drive.ok()) << drive.error().chain();
    const Scene& scene = (*drive)->simulator().scene();
    HalvexFrameWrapper frame;
    FrameTruth truth;
    std::size_t checked = 0, moving = 0, off_tunnel_surfaces = 0;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE((*drive)->next(frame, truth).ok()) << c.section;
      EXPECT_EQ(truth.section, c.section);
      double worst_own = 0, worst_reference = 0;
      for (const RayTruth& ray : truth.rays) {
        if (!ray.hit) continue;
        if (ray.moving) {
          ++moving;
          continue;
        }
        const SensorPose at_ray = truth.sensor_at(ray.time_ns);
        worst_own = std::max(worst_own, scene.static_distance(at_ray.to_world(ray.position)));
        worst_reference =
            std::max(worst_reference, scene.static_distance(truth.sensor.to_world(ray.reference_position)));
        EXPECT_LT(norm(ray.world_position - truth.sensor.to_world(ray.reference_position)), 1e-9);
        // In the tunnel, walls, ceiling and road only (no far end).
        const Vec3 world = ray.world_position;
        const double off_tunnel =
            std::min({std::abs(std::abs(world.x - tunnel_x) - 5), std::abs(world.z - 3.5), std::abs(world.z + 1.5)});
        off_tunnel_surfaces += off_tunnel > 1e-6 ? 1 : 0;
        ++checked;
      }
      EXPECT_LT(worst_own, 1e-6) << c.section;
      EXPECT_LT(worst_reference, 1e-6) << c.section;
    }
    EXPECT_GT(checked, 3000u) << c.section;
    if (std::string(c.section) == "street") {
      EXPECT_GT(moving, 100u) << "traffic";
    }
    if (std::string(c.section) == "tunnel") {
      EXPECT_EQ(moving, 0u);
      EXPECT_EQ(off_tunnel_surfaces, 0u) << "walls, ceiling and road only: the tunnel's end is out of reach";
    }
  }
}

// Frames across the start of the turn: the points the pipeline makes carry
// the radial velocity of the sensor's motion at their own time, whichever
// segment that falls in, and each frame is in the section of its start.
TEST(Route, RadialVelocitiesFollowTheSegmentAtEachPointsTime) {
  auto drive = SimulatedDrive::create(route_scene(), route_config(19.96, 2048));
  ASSERT_TRUE(drive.ok()) << drive.error().chain();
  HalvexFrameWrapper frame;
  FrameTruth truth;
  std::vector<std::string> sections;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE((*drive)->next(frame, truth).ok());
    sections.push_back(truth.section);
    double worst = 0;
    for (const PointDataWrapper& p : frame.points) {
      const RayTruth* ray = truth.find(p);
      ASSERT_NE(ray, nullptr);
      const SensorPose sensor = truth.sensor_at(ray->time_ns);
      worst = std::max(worst, std::abs(p.radial_vel - dot(ray->direction, ray->object_velocity - sensor.velocity)));
    }
    EXPECT_GT(frame.points.size(), 5000u);
    EXPECT_LT(worst, 1e-4) << k;
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"street", "street", "turn"}));
}

TEST(Scene, StaticDistance) {
  Scene scene;
  scene.planes.push_back(Plane{{0, 0, 1}, -1.5});
  scene.boxes.push_back(MovingBox{{10, 0, 0}, {1, 2, 3}, {}, 0.5f, 0});
  scene.boxes.push_back(MovingBox{{0, 0, 0}, {1, 1, 1}, {5, 0, 0}, 0.5f, 0});  // moving: not counted
  const struct {
    Vec3 point;
    double distance;
  } cases[] = {
      {{0, 0, -1.5}, 0},             // on the ground
      {{0, 0, 0}, 1.5},              // inside the moving box: the ground is nearest
      {{9, 0, 0}, 0},                // on the box's face
      {{10, 0, 0}, 1},               // inside it: its nearest face
      {{7, 0, 0}, 1.5},              // before it, the ground as near
      {{12, 3, 0}, std::sqrt(2.0)},  // beyond an edge
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(scene.static_distance(c.point), c.distance, 1e-12) << c.point.x << "," << c.point.y << "," << c.point.z;
  }
}

}  // namespace
}  // namespace halvex::sim
