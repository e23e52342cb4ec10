// A sensor simulator streaming into a multicast group on loopback, and the
// client configuration that receives it; for the end-to-end tests, which run
// inside the private network namespace.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "frame/wrappers.h"
#include "peltra/client/peltra_config.h"
#include "sim/simulator_streamer.h"

namespace halvex::testing {

struct StreamSetup {
  std::string group;  // "239.255.x.y"
  std::uint16_t port = 0;
  std::uint16_t ramps_per_frame = 2048;  // ~30 frames per second
  double noise_probability = 0;
  double loss_probability = 0;
  double speed = 1.0;
  std::uint64_t drop_last_ramp_every = 0;  // every Nth frame loses its last ramp
  // Forward frames read this much slow, reverse frames this much fast.
  float velocity_bias_mps = 0.0f;
};

inline peltra::PeltraConfig client_config_for(const StreamSetup& s) {
  peltra::PeltraConfig c;
  c.set_bind_addr("0.0.0.0:" + std::to_string(s.port));
  c.set_group_addr(s.group);
  c.set_interface_addr("127.0.0.1");
  c.set_ramps_per_frame(s.ramps_per_frame);
  return c;
}

// Streams in a background thread until stopped or destroyed.
class BackgroundSimulator {
 public:
  explicit BackgroundSimulator(const StreamSetup& s, std::uint64_t frames = 0) : setup_(s) {
    sim::SensorSimulatorConfig sensor;
    sensor.ramps_per_frame = s.ramps_per_frame;
    sensor.noise_point_probability = s.noise_probability;
    sensor.velocity_bias_forward_mps = s.velocity_bias_mps;
    sensor.velocity_bias_reverse_mps = -s.velocity_bias_mps;
    simulator_ = std::make_unique<sim::SensorSimulator>(sim::Scene::demo(), sensor);
    sim::StreamOptions options;
    options.destination = s.group + ":" + std::to_string(s.port);
    options.speed = s.speed;
    options.frames = frames;
    options.loss_probability = s.loss_probability;
    options.drop_last_ramp_every = s.drop_last_ramp_every;
    auto streamer = sim::SimulatorStreamer::open(options);
    if (!streamer.ok()) throw std::runtime_error(streamer.error().chain());
    streamer_ = std::make_unique<sim::SimulatorStreamer>(std::move(streamer).value());
    thread_ = std::thread([this] { stats_ = streamer_->run(*simulator_, &stop_); });
  }
  ~BackgroundSimulator() { stop(); }
  const sim::StreamStats& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return stats_;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const sim::SensorSimulator& simulator() const { return *simulator_; }

 private:
  StreamSetup setup_;
  std::unique_ptr<sim::SensorSimulator> simulator_;
  std::unique_ptr<sim::SimulatorStreamer> streamer_;
  std::atomic<bool> stop_{false};
  sim::StreamStats stats_;
  std::thread thread_;
};

// How far the points (of a frame with a non-zero index) of a frame lie from the scene the simulator streamed.
struct SceneCheck {
  std::size_t points = 0;
  std::size_t off_surface = 0;
  std::size_t wrong_velocity = 0;
  std::size_t moving = 0;  // points on a moving sphere with a radial velocity
  double worst_range_error = 0;
};

inline SceneCheck check_against_scene(const HalvexFrameWrapper& frame, const sim::SensorSimulator& sim,
                                      double tolerance_m = 0.02, double tolerance_mps = 0.02) {
  SceneCheck check;
  // A frame's index is the sensor's frame counter (the bridge follows the
  // heartbeats), except for the very first frame after a start, which is 0.
  const std::uint64_t frame_count = frame.header.frame_index;
  for (const PointDataWrapper& p : frame.points) {
    ++check.points;
    const double azimuth = std::atan2(static_cast<double>(p.y), static_cast<double>(p.x));
    const double elevation = std::atan2(static_cast<double>(p.z), std::hypot(static_cast<double>(p.x), p.y));
    const double range = std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
    const auto ramp = static_cast<std::uint16_t>(p.nanosecs_since_frame / 16384);
    const auto hit = sim.scene().trace(azimuth, elevation, sim.scene_time(frame_count, ramp));
    if (!hit || std::abs(hit->range - range) > tolerance_m) {
      ++check.off_surface;
      continue;
    }
    check.worst_range_error = std::max(check.worst_range_error, std::abs(hit->range - range));
    if (std::abs(hit->radial_vel - p.radial_vel) > tolerance_mps) ++check.wrong_velocity;
    if (hit->moving && std::abs(p.radial_vel) > 0.5) ++check.moving;
  }
  return check;
}

inline bool in_private_namespace() { return std::getenv("HALVEX_IN_NETNS") != nullptr; }

}  // namespace halvex::testing
