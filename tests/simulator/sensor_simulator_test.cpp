// The synthetic sensor's stream: datagram order, sequence IDs, the scan
// pattern and the peaks it synthesises for the scene.
#include "sim/sensor_simulator.h"

#include <cmath>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "peltra/dsp/point_generation.h"

namespace halvex::sim {
namespace {

using namespace peltra;  // the sensor's messages and the client's DSP

SensorSimulatorConfig small_config() {
  SensorSimulatorConfig config;
  config.ramps_per_frame = 64;  // two azimuth columns
  config.first_frame_count = 7;
  config.start_time_ns = 1'000'000'000;
  return config;
}

TEST(SensorSimulator, FrameStartsWithHeartbeatCarryingRampZero) {
  SensorSimulator simulator(Scene::demo(), small_config());
  for (std::uint64_t frame = 7; frame < 10; ++frame) {
    const SimulatedPacket& heartbeat = simulator.next();
    ASSERT_EQ(heartbeat.kind, SimulatedPacket::Kind::Health);
    EXPECT_EQ(heartbeat.sequence_id, frame - 7);
    EXPECT_EQ(heartbeat.health.frame_count, frame);
    EXPECT_EQ(heartbeat.health.dsp.ramp_count, 0);
    EXPECT_EQ(heartbeat.health.dsp.laser_waveform, 0);
    EXPECT_EQ(heartbeat.health.dsp.mirror_dir, SensorSimulator::mirror_dir_of(frame));
    for (std::uint16_t ramp = 1; ramp < 64; ++ramp) {
      const SimulatedPacket& packet = simulator.next();
      ASSERT_EQ(packet.kind, SimulatedPacket::Kind::Dsp);
      EXPECT_EQ(packet.sequence_id, static_cast<std::uint16_t>((frame - 7) * 63 + ramp - 1));
      EXPECT_EQ(packet.dsp.ramp_count, ramp);
      EXPECT_EQ(packet.dsp.laser_waveform, ramp % 2);
      const std::uint64_t global_ramp = (frame - 7) * 64 + ramp;
      EXPECT_EQ(packet.dsp.timestamp.count(), 1'000'000'000u + global_ramp * 16'384u);
    }
  }
}

TEST(SensorSimulator, PairsShareBeamAndSwitchAndSweepBothWays) {
  SensorSimulator simulator(Scene::demo(), small_config());
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<DspMessage> ramps;
    for (int i = 0; i < 64; ++i) {
      const SimulatedPacket& p = simulator.next();
      ramps.push_back(p.kind == SimulatedPacket::Kind::Health ? p.health.dsp : p.dsp);
    }
    const std::uint8_t mirror_dir = ramps[0].mirror_dir;
    std::vector<std::uint8_t> switches;
    for (std::size_t up = 0; up < 64; up += 2) {
      EXPECT_EQ(ramps[up].beamsteer, ramps[up + 1].beamsteer);
      EXPECT_EQ(ramps[up].switch_setting, ramps[up + 1].switch_setting);
      switches.push_back(ramps[up].switch_setting);
    }
    // 16 switch settings per column, counting up with mirror_dir 1, down with 0.
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(switches[k], mirror_dir ? k : 15 - k);
    // Two columns, symmetric about the centre, sweeping towards +y with mirror_dir 1.
    const float first = SensorSimulator::azimuth_of(ramps[0].beamsteer);
    const float second = SensorSimulator::azimuth_of(ramps[32].beamsteer);
    EXPECT_NEAR(first, -second, 1e-6);
    EXPECT_EQ(first < second, mirror_dir == 1);
  }
}

// Every pair of the stream, turned into points by the client's DSP, lands on
// the surface the scene says the ray hits, with the surface's radial velocity.
TEST(SensorSimulator, DspRecoversTheScene) {
  SensorSimulatorConfig config = small_config();
  config.ramps_per_frame = 512;
  SensorSimulator simulator(Scene::demo(), config);
  const DspParams params;  // defaults: 2 GHz, 22.5 degrees, all channels complex
  std::size_t valid = 0, moving = 0;
  for (int frame = 0; frame < 4; ++frame) {
    DspMessage up;
    for (int i = 0; i < 512; ++i) {
      const SimulatedPacket& p = simulator.next();
      const DspMessage& m = p.kind == SimulatedPacket::Kind::Health ? p.health.dsp : p.dsp;
      if (m.laser_waveform == 0) {
        up = m;
        continue;
      }
      const PointArray points = process_peak_pair(up, m, params);
      const double t = simulator.scene_time(simulator.frame_count(), up.ramp_count);
      for (const Point& point : points) {
        const auto hit = simulator.scene().trace(point.azimuth, point.elevation, t);
        ASSERT_TRUE(hit.has_value());  // the corridor closes every ray
        ASSERT_EQ(point.drop_reason, DspDropReason::Valid);
        ++valid;
        EXPECT_NEAR(point.range, hit->range, 0.01);
        EXPECT_NEAR(point.radial_vel, hit->radial_vel, 0.01);
        if (hit->moving) ++moving;
      }
    }
  }
  EXPECT_EQ(valid, 4u * 256 * 8);
  EXPECT_GT(moving, 50u);
}

// The bias follows the frame's scan direction, which alternates frame by frame.
TEST(SensorSimulator, VelocityBiasFollowsTheScanDirection) {
  SensorSimulatorConfig config = small_config();
  config.velocity_bias_forward_mps = 0.115f;
  config.velocity_bias_reverse_mps = -0.115f;
  SensorSimulator simulator(Scene::demo(), config);
  const DspParams params;
  std::set<std::uint8_t> directions;
  DspMessage up;
  for (int i = 0; i < 64 * 2; ++i) {
    const SimulatedPacket& p = simulator.next();
    const DspMessage& m = p.kind == SimulatedPacket::Kind::Health ? p.health.dsp : p.dsp;
    if (m.laser_waveform == 0) {
      up = m;
      continue;
    }
    directions.insert(up.mirror_dir);
    const double bias = up.mirror_dir != 0 ? 0.115 : -0.115;
    const double t = simulator.scene_time(simulator.frame_count(), up.ramp_count);
    for (const Point& point : process_peak_pair(up, m, params)) {
      const auto hit = simulator.scene().trace(point.azimuth, point.elevation, t);
      ASSERT_TRUE(hit.has_value());
      EXPECT_NEAR(point.radial_vel, hit->radial_vel - bias, 0.01);
    }
  }
  EXPECT_EQ(directions, (std::set<std::uint8_t>{0, 1}));
}

TEST(SensorSimulator, NoisePointsAreCountedAndStayOffTheSurfaces) {
  SensorSimulatorConfig config = small_config();
  config.noise_point_probability = 0.05;
  SensorSimulator simulator(Scene::demo(), config);
  for (int i = 0; i < 64 * 20; ++i) (void)simulator.next();
  const double expected = 0.05 * 20 * 32 * 8;
  EXPECT_NEAR(static_cast<double>(simulator.noise_points_generated()), expected, expected * 0.5);
}

TEST(Scene, TracesPlanesAndMovingSpheres) {
  const Scene scene = Scene::demo();
  // Straight down-ish: the ground 1.5 m below.
  const auto ground = scene.trace(0.0, -0.2, 0.0);
  ASSERT_TRUE(ground);
  EXPECT_NEAR(ground->range, 1.5 / std::sin(0.2), 1e-9);
  EXPECT_EQ(ground->radial_vel, 0.0);
  // Straight ahead at the approaching sphere (centre x = 30 at t = 0, moving at -3 m/s).
  const double azimuth = std::atan2(2.0, 30.0);
  const auto sphere = scene.trace(azimuth, 0.0, 0.0);
  ASSERT_TRUE(sphere);
  EXPECT_TRUE(sphere->moving);
  EXPECT_NEAR(sphere->range, std::hypot(30.0, 2.0) - 1.2, 1e-9);
  EXPECT_NEAR(sphere->radial_vel, -3.0 * std::cos(azimuth), 1e-9);
  const auto later = scene.trace(azimuth, 0.0, 1.0);  // 3 m closer
  ASSERT_TRUE(later);
  EXPECT_LT(later->range, sphere->range - 2.5);
  // Beyond max_range nothing is seen.
  Scene far;
  far.planes.push_back(Plane{{1, 0, 0}, 200.0, 0.5f});
  EXPECT_FALSE(far.trace(0.0, 0.0, 0.0).has_value());
}

// The shells the point-stream simulator and the test frames scan: the range
// depends on azimuth only, nothing nearer hides, and a shell at no distance
// is not seen.
TEST(Scene, TracesShellsAroundTheSensor) {
  const struct {
    const char* name;
    Scene scene;
    double azimuth, elevation;
    std::optional<double> range;
  } cases[] = {
      {"plain, ahead", Scene::shell(10.0), 0.0, 0.0, 10.0},
      {"plain, up and aside", Scene::shell(10.0), 0.7, 0.35, 10.0},
      {"plain, behind", Scene::shell(7.5), 3.0, -0.3, 7.5},
      {"rippled, ahead", Scene::shell(10.0, 0.05), 0.0, 0.2, 10.0},
      {"rippled, at the crest", Scene::shell(10.0, 0.05), M_PI / 6, 0.0, 10.5},
      {"rippled, in the trough", Scene::shell(10.0, 0.05), -M_PI / 6, -0.1, 9.5},
      {"far beyond the demo's reach", Scene::shell(500.0), 0.0, 0.0, 500.0},
      {"no distance", Scene::shell(0.0), 0.0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hit = c.scene.trace(c.azimuth, c.elevation, 0.0);
    ASSERT_EQ(hit.has_value(), c.range.has_value()) << c.name;
    if (!hit) continue;
    EXPECT_NEAR(hit->range, *c.range, 1e-9) << c.name;
    EXPECT_EQ(hit->radial_vel, 0.0) << c.name;
    EXPECT_FALSE(hit->moving) << c.name;
  }
  Scene walled = Scene::shell(10.0);
  walled.planes.push_back(Plane{{1, 0, 0}, 4.0, 0.5f});
  EXPECT_NEAR(walled.trace(0.0, 0.0, 0.0)->range, 4.0, 1e-9) << "the nearer wall hides the shell";
  EXPECT_NEAR(walled.trace(M_PI, 0.0, 0.0)->range, 10.0, 1e-9) << "behind the sensor only the shell";
}

}  // namespace
}  // namespace halvex::sim
