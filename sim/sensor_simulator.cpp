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
// Beat frequencies beyond this (Hz) would alias past the sampling's Nyquist
// limit (125 MHz) or smear across it: such a target gives no peak.
constexpr double kMeasurableBeatHz = 122.0e6;

// A second stream from the same seed, unrelated to the first.
std::uint64_t mixed_seed(std::uint32_t seed) noexcept {
  // The seed and a fixed second word go through std::seed_seq, so velocity_rng_ gets a stream
  // unrelated to rng_ although both come from config.seed.
  std::seed_seq sequence{seed, 0x766e6f69u};
  std::uint64_t out = 0;
  // generate writes two 32-bit words, which fill the two halves of the 64-bit result.
  sequence.generate(reinterpret_cast<std::uint32_t*>(&out), reinterpret_cast<std::uint32_t*>(&out) + 2);
  return out;
}

// A hit counts only if both its up-ramp and its down-ramp beat frequency stay below
// kMeasurableBeatHz in magnitude; make_ramp drops any hit that fails either test.
bool measurable(double range_m, double radial_velocity_mps, double bandwidth_hz) noexcept {
  const BeatFrequencies beat = beat_frequencies(range_m, radial_velocity_mps, bandwidth_hz);
  return std::abs(beat.up_hz) < kMeasurableBeatHz && std::abs(beat.down_hz) < kMeasurableBeatHz;
}

}  // namespace

// A heartbeat encodes the whole health message, which embeds ramp 0; every other packet encodes
// its DSP message. Each carries its own per-kind sequence id.
std::size_t SimulatedPacket::encode(std::uint8_t* out) const noexcept {
  return kind == Kind::Health ? peltra::encode_health_datagram(health, sequence_id, out)
                              : peltra::encode_dsp_datagram(dsp, sequence_id, out);
}

SensorSimulator::SensorSimulator(Scene scene, SensorSimulatorConfig config)
    : scene_(std::move(scene)),
      config_(config),
      rng_(config.seed),
      frame_count_(config.first_frame_count),
      velocity_rng_(mixed_seed(config.seed)) {
  // Fewer than two ramps would leave no up/down pair. The mask then rounds an odd count down, so
  // 6145 becomes 6144.
  if (config_.ramps_per_frame < 2) config_.ramps_per_frame = 2;
  config_.ramps_per_frame &= static_cast<std::uint16_t>(~1u);  // whole up/down pairs
}

float SensorSimulator::azimuth_of(std::int16_t beamsteer) noexcept {
  return (static_cast<float>(beamsteer) * peltra::kBeamsteerUnitDeg) * kDegToRad;
}

float SensorSimulator::elevation_of(std::uint8_t elevation_idx, float elevation_fov_deg) noexcept {
  const float fov = elevation_fov_deg * kDegToRad;
  // Index 0 is the top of the field (+fov/2) and each index step lowers it by fov/254, so index
  // 254 is -fov/2. With 22.5°, index 127 gives 11.25 - 127 × 22.5/254 = 0°.
  return (fov * 0.5f) + (static_cast<float>(elevation_idx) * (fov / -254.0f));
}

std::uint8_t SensorSimulator::switch_of(std::uint16_t ramp_count, std::uint8_t mirror_dir) noexcept {
  // Each up/down pair takes one step, wrapping every 16 pairs (one 32-ramp column). Ramp 34 is
  // pair 17, so step 1; with mirror_dir 0 the setting is 14.
  const auto step = static_cast<std::uint8_t>((ramp_count / 2) % 16);
  return mirror_dir != 0 ? step : static_cast<std::uint8_t>(15 - step);
}

std::int16_t SensorSimulator::beamsteer_of(std::uint16_t ramp_count, std::uint8_t mirror_dir) const noexcept {
  // The column count rounds up, so a partial last column still gets a slot; 6144 ramps give 192
  // columns. Each column points at its centre, so with 60° column 0 is at -30 + 60 × 0.5/192 =
  // -29.84375°.
  const int columns = (config_.ramps_per_frame + 31) / 32;
  int column = ramp_count / 32;
  if (mirror_dir == 0) column = columns - 1 - column;
  const double fov = config_.azimuth_fov_deg;
  const double azimuth_deg = -fov / 2 + fov * (column + 0.5) / columns;
  const long code = std::lround(azimuth_deg / peltra::kBeamsteerUnitDeg);
  return static_cast<std::int16_t>(std::clamp(code, -32767L, 32767L));
}

double SensorSimulator::scene_time(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept {
  // The subtraction is done in double. Frame first+1, ramp 10 at 6144 ramps per frame is 6154 ramp
  // periods.
  const double frames = static_cast<double>(frame_count) - static_cast<double>(config_.first_frame_count);
  const double ramp = frames * config_.ramps_per_frame + ramp_count;
  return ramp * static_cast<double>(kRampPeriodNs) * 1e-9;
}

double SensorSimulator::drive_time(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept {
  const std::uint32_t restart = config_.motion.restart_frames;
  if (restart == 0) return config_.drive_start_s + scene_time(frame_count, ramp_count);
  // The frame offset is taken modulo restart_frames and fed back through scene_time, so ramps
  // inside a frame keep their spacing. With restart_frames 100, frame first+250 has the same drive
  // time as first+50.
  const std::uint64_t frames = frame_count - config_.first_frame_count;
  return config_.drive_start_s + scene_time(config_.first_frame_count + frames % restart, ramp_count);
}

std::int64_t SensorSimulator::ramp_time_ns(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept {
  // This is the same ramp count as scene_time but in integer nanoseconds, with clock_offset_ns
  // added last so the stamp is on the sensor's clock.
  const std::uint64_t global_ramp = (frame_count - config_.first_frame_count) * config_.ramps_per_frame + ramp_count;
  return static_cast<std::int64_t>(config_.start_time_ns + global_ramp * kRampPeriodNs) + config_.clock_offset_ns;
}

void SensorSimulator::record_truth(std::function<void(const FrameTruth&)> sink) {
  truth_sink_ = std::move(sink);
  // Within a frame: its rays from here on (make_ramp starts every later frame).
  if (truth_sink_ && next_ramp_ > 0 && next_ramp_ < config_.ramps_per_frame) start_truth(frame_count_);
}

void SensorSimulator::start_truth(std::uint64_t frame) {
  truth_.frame_count = frame;
  // Every ray's reference_position is evaluated at this time, the frame's ramp-0 stamp.
  truth_.time_ns = ramp_time_ns(frame, 0);
  truth_.reference_time_ns = truth_.time_ns;
  truth_.motion = config_.motion;
  truth_.drive_time_s = drive_time(frame, 0);
  truth_.mount = config_.mount;
  truth_.clock_offset_ns = config_.clock_offset_ns;
  truth_.sensor_name = config_.name;
  truth_.vehicle = pose_at(config_.motion, truth_.drive_time_s);
  truth_.sensor = mounted(truth_.vehicle, config_.mount);
  truth_.section = config_.motion.section_at(truth_.drive_time_s);
  // There is one slot per ramp pair and channel, indexed pair × 8 + channel in make_ramp. Rays not
  // traced since the start stay default.
  truth_.rays.assign(static_cast<std::size_t>(config_.ramps_per_frame / 2) * 8, RayTruth{});
}

void SensorSimulator::make_ramp(std::uint16_t ramp_count, peltra::DspMessage& out) {
  ++ramps_generated_;
  // This relies on next() asking for ramps in order, so the odd ramp always follows the even ramp
  // that stored pending_down_.
  if (ramp_count % 2 == 1) {  // the pair was synthesised with its up-ramp
    out = pending_down_;
    return;
  }
  const std::uint8_t mirror_dir = mirror_dir_of(frame_count_);
  SyntheticRampPair pair;
  pair.ramp_count = ramp_count;
  pair.beamsteer = beamsteer_of(ramp_count, mirror_dir);
  pair.switch_setting = switch_of(ramp_count, mirror_dir);
  pair.mirror_dir = mirror_dir;
  // On the sensor's own clock.
  pair.timestamp.set_count(static_cast<unsigned __int128>(ramp_time_ns(frame_count_, ramp_count)));

  // The bias for the frame's scan direction is subtracted from every target's radial velocity
  // below.
  const double velocity_bias = mirror_dir != 0 ? config_.velocity_bias_forward_mps : config_.velocity_bias_reverse_mps;
  const float azimuth = azimuth_of(pair.beamsteer);
  const double t = drive_time(frame_count_, ramp_count);
  // Only a still sensor at the identity mount traces by angles alone. Any motion or mount uses the
  // world ray from the pose at this pair's drive time.
  const bool still = config_.motion.still() && config_.mount.identity();
  const SensorPose pose = mounted(pose_at(config_.motion, t), config_.mount);
  const bool truth = static_cast<bool>(truth_sink_);
  // This must run before the channel loop, so that ramp 0's rays land in the new frame's truth
  // rather than the previous one.
  if (truth && ramp_count == 0) start_truth(frame_count_);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> velocity_noise(0.0, config_.velocity_noise_mps);
  for (std::size_t channel = 0; channel < 8; ++channel) {
    // Channel c at switch setting s gets index 32c + 2s. Channel 0 spans 0 to 30, and channel 7 at
    // setting 15 reaches 254.
    const auto elevation_idx = static_cast<std::uint8_t>(32 * channel + 2 * pair.switch_setting);
    const float elevation = elevation_of(elevation_idx, config_.elevation_fov_deg);
    const Vec3 direction = ray_direction(azimuth, elevation);  // sensor axes
    std::optional<Hit> hit;
    if (still) {
      hit = scene_.trace(azimuth, elevation, t);
    } else {
      hit = scene_.trace_ray(pose.position, pose.to_world_direction(direction), t);
      // The range shortens as the sensor closes in: its own velocity counts
      // against the surface's.
      if (hit) hit->radial_vel -= dot(direction, pose.velocity);
    }
    // An unmeasurable hit is dropped before noise is drawn, so a noise point need not keep clear
    // of it.
    if (hit && !measurable(hit->range, hit->radial_vel, config_.bandwidth_hz)) hit.reset();
    bool noise = false;
    // rng_ is drawn only when the probability is positive, so a zero probability leaves the noise
    // stream untouched.
    if (config_.noise_point_probability > 0 && unit(rng_) < config_.noise_point_probability) {
      // A false detection well away from whatever the ray really hits.
      double range = 0;
      // The range is uniform in [3, 93) m and is redrawn while it lies within kNoiseMinGap of a
      // real hit; with no hit the first draw stands.
      do {
        range = 3.0 + unit(rng_) * 90.0;
      } while (hit && std::abs(range - hit->range) < kNoiseMinGap);
      // Faster than anything in the scene, so that it never agrees with a
      // real surface seen by a neighbouring ray either.
      const double speed = 5.0 + unit(rng_) * 5.0;
      // The false detection replaces the true hit entirely, with a fixed reflectivity of 0.5.
      hit = Hit{};
      hit->range = range;
      hit->radial_vel = unit(rng_) < 0.5 ? -speed : speed;
      hit->reflectivity = 0.5f;
      ++noise_points_;
      noise = true;
    }
    if (truth) {
      RayTruth& ray = truth_.rays[static_cast<std::size_t>(ramp_count / 2) * 8 + channel];
      ray = RayTruth{};
      ray.time_ns = ramp_time_ns(frame_count_, ramp_count);
      // The azimuth column (ramp_count/32) sits from bit 12 up, and the elevation index in the low
      // bits. Ramp 70 with index 36 gives (2 << 12) | 36 = 8228.
      ray.point_index = static_cast<std::uint32_t>(ramp_count / 32) << 12 | elevation_idx;
      ray.direction = direction;
      if (hit) {
        ray.hit = true;
        ray.noise = noise;
        ray.moving = hit->moving;
        ray.object = hit->object;
        ray.position = direction * hit->range;
        ray.radial_velocity = hit->radial_vel;
        ray.world_position = pose.to_world(ray.position);
        ray.world_velocity = hit->velocity;
        // The surface's own velocity is expressed in sensor axes, and its component along the ray
        // leaves out the sensor's motion, unlike radial_velocity.
        ray.object_velocity = pose.to_sensor_direction(hit->velocity);
        ray.object_radial_velocity = dot(direction, ray.object_velocity);
        ray.reference_position = truth_.position_at(ray, truth_.reference_time_ns);
      }
    }
    if (!hit) continue;  // nothing within reach: a zero-power peak
    SyntheticTarget target;
    target.range_m = hit->range;
    target.radial_velocity_mps = hit->radial_vel - velocity_bias;
    if (config_.velocity_noise_mps > 0) target.radial_velocity_mps += velocity_noise(velocity_rng_);
    // Power falls with range squared, with ranges under 1 m treated as 1 m, and is floored at 2e4.
    // Reflectivity 0.5 at 50 m gives 4e4; at 100 m the 1e4 is raised to 2e4.
    target.peak_magnitude =
        std::max(2.0e4, kMagnitudeScale * hit->reflectivity / std::max(1.0, hit->range * hit->range));
    target.nme = config_.nme;
    pair.targets[channel] = target;
  }
  SynthesisSettings settings;
  settings.bandwidth_hz = config_.bandwidth_hz;
  // Both messages of the pair are made at once. The up-ramp goes out now, and the down-ramp waits
  // for the odd ramp.
  const DspMessagePair messages = synthesize_ramp_pair(pair, settings);
  out = messages.up;
  pending_down_ = messages.down;
  // This fires at the last even ramp (6142 of 6144), so the sink receives the truth before the
  // frame's final down-ramp datagram is returned.
  if (truth && ramp_count + 2 >= config_.ramps_per_frame) truth_sink_(truth_);
}

const SimulatedPacket& SensorSimulator::next() {
  // The frame rolls over on the call after its last ramp, so frame_count() still names the frame
  // of the packet last returned.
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
    // This is read before make_ramp increments ramps_generated_, so it counts the ramps made
    // before this frame.
    h.ramps = ramps_generated_;
    h.total_drops_count = 0;
    make_ramp(0, h.dsp);
    // The copy lets callers take the timestamp from packet.dsp for either kind, as
    // SimulatedDrive::next does.
    packet_.dsp = h.dsp;
  } else {
    packet_.kind = SimulatedPacket::Kind::Dsp;
    packet_.sequence_id = dsp_sequence_++;
    make_ramp(ramp, packet_.dsp);
  }
  return packet_;
}

}  // namespace halvex::sim
