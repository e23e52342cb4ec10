// Scan pattern, peak synthesis per ray and datagram sequencing of the
// synthetic sensor.
#include "sim/sensor_simulator.h"

#include <algorithm>
#include <cmath>

#include "peltra/dsp/point_generation.h"

namespace halvex::sim {

namespace {

constexpr double kMagnitudeScale = 2.0e8;  // magnitude of a reflectivity-1 target at 1 m
constexpr float kNoiseMinGap = 2.0f;       // metres between a false detection and the true surface

}  // namespace

std::size_t SimulatedPacket::encode(std::uint8_t* out) const noexcept {
  return kind == Kind::Health ? peltra::encode_health_datagram(health, sequence_id, out)
                              : peltra::encode_dsp_datagram(dsp, sequence_id, out);
}

SensorSimulator::SensorSimulator(Scene scene, SensorSimulatorConfig config)
    : scene_(std::move(scene)), config_(config), rng_(config.seed), frame_count_(config.first_frame_count) {
  if (config_.ramps_per_frame < 2) config_.ramps_per_frame = 2;
  config_.ramps_per_frame &= static_cast<std::uint16_t>(~1u);  // whole up/down pairs
}

float SensorSimulator::azimuth_of(std::int16_t beamsteer) noexcept {
  return (static_cast<float>(beamsteer) * peltra::kBeamsteerUnitDeg) * kDegToRad;
}

float SensorSimulator::elevation_of(std::uint8_t elevation_idx, float elevation_fov_deg) noexcept {
  const float fov = elevation_fov_deg * kDegToRad;
  return (fov * 0.5f) + (static_cast<float>(elevation_idx) * (fov / -254.0f));
}

std::uint8_t SensorSimulator::switch_of(std::uint16_t ramp_count, std::uint8_t mirror_dir) noexcept {
  const auto step = static_cast<std::uint8_t>((ramp_count / 2) % 16);
  return mirror_dir != 0 ? step : static_cast<std::uint8_t>(15 - step);
}

std::int16_t SensorSimulator::beamsteer_of(std::uint16_t ramp_count, std::uint8_t mirror_dir) const noexcept {
  const int columns = (config_.ramps_per_frame + 31) / 32;
  int column = ramp_count / 32;
  if (mirror_dir == 0) column = columns - 1 - column;
  const double fov = config_.azimuth_fov_deg;
  const double azimuth_deg = -fov / 2 + fov * (column + 0.5) / columns;
  const long code = std::lround(azimuth_deg / peltra::kBeamsteerUnitDeg);
  return static_cast<std::int16_t>(std::clamp(code, -32767L, 32767L));
}

double SensorSimulator::scene_time(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept {
  const double frames = static_cast<double>(frame_count) - static_cast<double>(config_.first_frame_count);
  const double ramp = frames * config_.ramps_per_frame + ramp_count;
  return ramp * static_cast<double>(kRampPeriodNs) * 1e-9;
}

void SensorSimulator::make_ramp(std::uint16_t ramp_count, peltra::DspMessage& out) {
  ++ramps_generated_;
  if (ramp_count % 2 == 1) {  // the pair was synthesised with its up-ramp
    out = pending_down_;
    return;
  }
  const std::uint8_t mirror_dir = mirror_dir_of(frame_count_);
  const std::uint64_t global_ramp = (frame_count_ - config_.first_frame_count) * config_.ramps_per_frame + ramp_count;
  SyntheticRampPair pair;
  pair.ramp_count = ramp_count;
  pair.beamsteer = beamsteer_of(ramp_count, mirror_dir);
  pair.switch_setting = switch_of(ramp_count, mirror_dir);
  pair.mirror_dir = mirror_dir;
  pair.timestamp.set_count(static_cast<unsigned __int128>(config_.start_time_ns) +
                           static_cast<unsigned __int128>(global_ramp) * kRampPeriodNs);

  const double velocity_bias = mirror_dir != 0 ? config_.velocity_bias_forward_mps : config_.velocity_bias_reverse_mps;
  const float azimuth = azimuth_of(pair.beamsteer);
  const double t = scene_time(frame_count_, ramp_count);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t channel = 0; channel < 8; ++channel) {
    const auto elevation_idx = static_cast<std::uint8_t>(32 * channel + 2 * pair.switch_setting);
    const float elevation = elevation_of(elevation_idx, config_.elevation_fov_deg);
    std::optional<Hit> hit = scene_.trace(azimuth, elevation, t);
    if (config_.noise_point_probability > 0 && unit(rng_) < config_.noise_point_probability) {
      // A false detection well away from whatever the ray really hits.
      double range = 0;
      do {
        range = 3.0 + unit(rng_) * 90.0;
      } while (hit && std::abs(range - hit->range) < kNoiseMinGap);
      // Faster than anything in the scene, so that it never agrees with a
      // real surface seen by a neighbouring ray either.
      const double speed = 5.0 + unit(rng_) * 5.0;
      hit = Hit{range, unit(rng_) < 0.5 ? -speed : speed, 0.5f, false};
      ++noise_points_;
    }
    if (!hit) continue;  // nothing within reach: a zero-power peak
    SyntheticTarget target;
    target.range_m = hit->range;
    target.radial_velocity_mps = hit->radial_vel - velocity_bias;
    target.peak_magnitude =
        std::max(2.0e4, kMagnitudeScale * hit->reflectivity / std::max(1.0, hit->range * hit->range));
    target.nme = config_.nme;
    pair.targets[channel] = target;
  }
  SynthesisSettings settings;
  settings.bandwidth_hz = config_.bandwidth_hz;
  const DspMessagePair messages = synthesize_ramp_pair(pair, settings);
  out = messages.up;
  pending_down_ = messages.down;
}

const SimulatedPacket& SensorSimulator::next() {
  if (next_ramp_ >= config_.ramps_per_frame) {
    next_ramp_ = 0;
    ++frame_count_;
  }
  const std::uint16_t ramp = next_ramp_++;
  if (ramp == 0) {
    packet_.kind = SimulatedPacket::Kind::Health;
    packet_.sequence_id = health_sequence_++;
    peltra::HealthMessage& h = packet_.health;
    h.frame_count = frame_count_;
    h.ramps = ramps_generated_;
    h.total_drops_count = 0;
    make_ramp(0, h.dsp);
    packet_.dsp = h.dsp;
  } else {
    packet_.kind = SimulatedPacket::Kind::Dsp;
    packet_.sequence_id = dsp_sequence_++;
    make_ramp(ramp, packet_.dsp);
  }
  return packet_;
}

}  // namespace halvex::sim
