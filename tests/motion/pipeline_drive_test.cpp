// The motion layer on frames made by the sensor client's own pipeline from
// the sensor simulator's datagrams, scored against the simulator's ground
// truth: velocity, moving points, deskew.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "motion/motion.h"
#include "sim/ground_truth.h"
#include "sim/simulated_drive.h"

namespace halvex::motion {
namespace {

using sim::Vec3;

// Runs the motion layer on frames from sim::SimulatedDrive and scores them against the simulator's
// FrameTruth. start configures a simulated street drive from a Drive description, and each loop
// pulls one frame and its truth with next. score runs estimate_and_mark at the frame's header time
// and measures the 3-D velocity error against the true sensor velocity at the estimate's own time.
// The test then deskews the frame with that estimate and the drive's yaw rate. Per case it
// accumulates the worst velocity error, the mask's precision and recall, and the worst deskew
// distance of static points. One MotionWorkspace serves every case and frame.
sim::SensorMotion moving(Vec3 velocity, Vec3 acceleration = {}, double yaw_rate = 0) {
  sim::SensorMotion m;
  m.velocity = velocity;
  m.acceleration = acceleration;
  m.yaw_rate = yaw_rate;
  return m;
}

// One simulated drive: the sensor's motion, the velocity noise in m/s, whether the street scene
// holds a lorry, and the random seed.
struct Drive {
  sim::SensorMotion motion;
  double noise = 0;  // m/s
  bool lorry = false;
  std::uint32_t seed = 1;
};

// Returns nullptr when the drive cannot be created, so the caller can ASSERT on it. The scene
// takes the sensor's forward speed and the lorry flag.
std::unique_ptr<sim::SimulatedDrive> start(const Drive& d) {
  sim::SensorSimulatorConfig config;
  config.first_frame_count = 3;
  config.start_time_ns = 1'750'000'000'000'000'000ull;
  config.motion = d.motion;
  config.velocity_noise_mps = d.noise;
  config.seed = d.seed;
  auto drive = sim::SimulatedDrive::create(sim::Scene::street({d.motion.velocity.x, d.lorry}), config);
  EXPECT_TRUE(drive.ok()) << drive.error().chain();
  return drive.ok() ? std::move(drive).value() : nullptr;
}

std::int64_t frame_time_ns(const HalvexFrameWrapper& frame) {
  // Whole seconds scaled to nanoseconds plus the nanosecond part. For example, 1'750'000'000 s and
  // 5 ns give 1'750'000'000'000'000'005 ns, within the int64 range.
  return frame.header.timestamp_seconds * 1'000'000'000 + frame.header.timestamp_nanoseconds;
}

struct Scored {
  MotionEstimate estimate;
  double error = 0;  // m/s, 3-D, against the truth at the estimate's time
  std::unique_ptr<bool[]> moving;
};

Scored score(const HalvexFrameWrapper& frame, const sim::FrameTruth& truth, MotionWorkspace& workspace) {
  Scored s;
  s.moving = std::make_unique<bool[]>(frame.points.size());
  auto marked = estimate_and_mark(PointView(std::span<const PointDataWrapper>(frame.points)), frame_time_ns(frame),
                                  std::span<bool>(s.moving.get(), frame.points.size()), workspace);
  EXPECT_TRUE(marked.ok()) << marked.error().chain();
  // On failure, error stays 0 and the estimate stays default. The EXPECT above has already failed
  // the test.
  if (!marked.ok()) return s;
  s.estimate = marked->estimate;
  // The truth is sampled at the instant the estimate refers to, so a drive that accelerates or
  // turns is compared at the matching moment.
  const Vec3 v = truth.sensor_at(s.estimate.time_ns()).velocity;
  const double ex = s.estimate.velocity[0] - v.x, ey = s.estimate.velocity[1] - v.y, ez = s.estimate.velocity[2] - v.z;
  s.error = std::sqrt(ex * ex + ey * ey + ez * ez);
  return s;
}

TEST(PipelineDrive, VelocityMovingPointsAndDeskewAgainstTheSimulatorsTruth) {
  struct Case {
    const char* name;
    Drive drive;
    int frames;
    double max_error;         // m/s
    double deskew_tolerance;  // m
  };
  // Only the accelerating case gets the looser 2 cm/s velocity bound.
  const Case cases[] = {
      {"straight on, noise-free", {moving({15, 0, 0})}, 3, 1e-3, 1e-3},
      {"20 m/s in a bend, noise-free", {moving({20, 0, 0}, {}, 0.5)}, 3, 1e-3, 1e-3},
      {"20 m/s, 2 cm/s noise", {moving({20, 0.3, 0}), 0.02, false, 7}, 12, 1e-2, 1e-2},
      {"reversing, 2 cm/s noise", {moving({-4, 0.3, 0}), 0.02, false, 8}, 6, 1e-2, 1e-2},
      {"lorry alongside, 2 cm/s noise", {moving({12, 0, 0}), 0.02, true, 9}, 6, 1e-2, 1e-2},
      {"accelerating in a bend, noise-free", {moving({10, 0, 0}, {3, 0, 0}, 0.5)}, 3, 2e-2, 1e-2},
  };
  // Shared by every case and frame, so reusing a workspace must not change results.
  MotionWorkspace workspace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = start(c.drive);
    ASSERT_NE(drive, nullptr);
    HalvexFrameWrapper frame;
    sim::FrameTruth truth;
    double worst = 0, worst_deskew = 0, moving_share = 0;
    std::size_t true_positive = 0, false_positive = 0, false_negative = 0, blind = 0;
    for (int k = 0; k < c.frames; ++k) {
      ASSERT_TRUE(drive->next(frame, truth).ok());
      const Scored s = score(frame, truth, workspace);
      EXPECT_FALSE(s.estimate.degenerate()) << describe_degeneracy(s.estimate);
      worst = std::max(worst, s.error);

      std::vector<PointDataWrapper> moved(frame.points.size());
      DeskewOptions options;
      // The estimate supplies the velocity, while the angular velocity comes from the drive's true
      // yaw rate.
      options.angular_velocity = Vector3{0, 0, c.drive.motion.yaw_rate};
      ASSERT_TRUE(deskew(PointView(std::span<const PointDataWrapper>(frame.points)),
                         MutablePointView(std::span<PointDataWrapper>(moved)), s.estimate, options)
                      .ok());
      std::size_t movers = 0, valid = 0;
      for (std::size_t i = 0; i < frame.points.size(); ++i) {
        const sim::RayTruth* ray = truth.find(frame.points[i]);
        // Scored points must be valid, have a ray in the truth, not be a noise return, and be an
        // actual hit.
        if (!frame.points[i].valid() || ray == nullptr || ray->noise || !ray->hit) continue;
        ++valid;
        movers += ray->moving;
        // Doppler-blind movers, under 0.2 m/s of their own radial velocity, are counted apart, as
        // in the mask test.
        if (ray->moving && std::fabs(ray->object_radial_velocity) < 0.2) {
          ++blind;
          continue;
        }
        if (s.moving[i]) {
          (ray->moving ? true_positive : false_positive) += 1;
        } else if (ray->moving) {
          ++false_negative;
        }
        // Only static points are checked after deskew. Their true position comes from position_at
        // at the estimate's time.
        if (!ray->moving) {
          const Vec3 p = truth.position_at(*ray, s.estimate.time_ns());
          const double dx = moved[i].x - p.x, dy = moved[i].y - p.y, dz = moved[i].z - p.z;
          worst_deskew = std::max(worst_deskew, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
      }
      // The per-frame share of movers among valid points, averaged over frames. For example, 300
      // of 6000 points per frame over 3 frames adds 0.0167 each time, for 5 % in total.
      moving_share += static_cast<double>(movers) / static_cast<double>(valid) / c.frames;
    }
    const double precision = static_cast<double>(true_positive) / static_cast<double>(true_positive + false_positive);
    const double recall = static_cast<double>(true_positive) / static_cast<double>(true_positive + false_negative);
    std::printf(
        "[ figures  ] %s: %d frames, %.0f %% moving; worst velocity error %.2f mm/s; moving mask precision "
        "%.4f, recall %.4f (%zu Doppler-blind mover points apart); deskewed static points within %.2f mm\n",
        c.name, c.frames, 100 * moving_share, worst * 1e3, precision, recall, blind, worst_deskew * 1e3);
    EXPECT_LE(worst, c.max_error);
    EXPECT_GE(precision, 0.99);
    EXPECT_GE(recall, 0.99);
    EXPECT_LE(worst_deskew, c.deskew_tolerance);
  }
}

}  // namespace
}  // namespace halvex::motion
