// A synthetic Peltra: scans a Scene with the sensor's pattern and produces
// the datagrams the sensor would send, in stream order.
//
// Scan pattern: a frame has `ramps_per_frame` ramps, alternately up (even
// ramp count) and down (odd). Each up/down pair measures one switch setting
// on all eight channels; 16 pairs (32 ramps) make one azimuth column. The
// scan mirror alternates direction from frame to frame: with mirror_dir 1 the
// azimuth sweeps from right to left and the switch settings count up, with
// mirror_dir 0 both run the other way. Every frame starts with a heartbeat
// whose embedded DSP message is the frame's ramp 0; DSP datagrams carry ramps
// 1 to ramps_per_frame - 1.
//
// The sensor may move (SensorSimulatorConfig::motion): every ramp pair is
// traced at its own time from where the sensor is then, so the world moves
// through the frame as the scan goes on, and each point's radial velocity
// is its surface's velocity relative to the sensor along the ray. The
// ground truth of every frame can be handed to a callback (record_truth).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "core/units.h"
#include "peltra/contract/packet.h"
#include "sim/ground_truth.h"
#include "sim/peak_synthesis.h"
#include "sim/scene.h"
#include "sim/sensor_motion.h"

namespace halvex::sim {

struct SensorSimulatorConfig {
  // Ramps per frame (even). The client must be told the same number
  // (dsp.peaks_per_frame) to cut frames at the last ramp.
  std::uint16_t ramps_per_frame = 6144;
  float azimuth_fov_deg = 60.0f;
  // Must match the client's DspConfig for the points to land on the scene.
  float elevation_fov_deg = 22.5f;
  float bandwidth_hz = 2'000'000'000.0f;
  std::uint64_t first_frame_count = 1;
  // Probability, per point, of an isolated false detection: a valid-looking
  // peak at least 2 m away from the surface the ray hits, moving at 5 to 10 m/s.
  double noise_point_probability = 0.0;
  std::uint16_t nme = 2000;  // raw noise estimate of every peak
  // A radial-velocity bias per scan direction (m/s): every peak of a frame
  // with mirror_dir 1 reads the forward bias below the truth, with mirror_dir
  // 0 the reverse one. A velocity-correction table whose c0 is 100 x the
  // bias of its direction takes it out again, if applied to the right frames.
  float velocity_bias_forward_mps = 0.0f;
  float velocity_bias_reverse_mps = 0.0f;
  // The sensor's own motion through the scene (none by default).
  SensorMotion motion;
  // Where the sensor sits on the vehicle `motion` drives (by default it is
  // the vehicle).
  Mount mount;
  // The sensor's clock runs this far ahead of true time: its timestamps
  // (and the truth's times) are start_time_ns + ramp time + this.
  std::int64_t clock_offset_ns = 0;
  std::string name;  // in a rig, for its truth
  // The drive time of the first frame's first ramp: a drive may begin part
  // of the way along its route (a restart goes back to here).
  double drive_start_s = 0;
  // Standard deviation (m/s) of Gaussian noise on every point's radial velocity.
  double velocity_noise_mps = 0.0;
  std::uint32_t seed = 1;
  // True time of the first ramp, nanoseconds since the Unix epoch.
  std::uint64_t start_time_ns = 0;
};

// One datagram of the stream.
struct SimulatedPacket {
  enum class Kind : std::uint8_t { Dsp, Health };
  Kind kind = Kind::Dsp;
  std::uint16_t sequence_id = 0;  // per kind
  peltra::DspMessage dsp;         // Health: a copy of the embedded message
  peltra::HealthMessage health;   // Health only

  // Writes the datagram into `out` (at least peltra::kHealthDatagramSize bytes).
  std::size_t encode(std::uint8_t* out) const noexcept;
};

class SensorSimulator {
 public:
  SensorSimulator(Scene scene, SensorSimulatorConfig config);

  // The next datagram; the stream never ends.
  const SimulatedPacket& next();

  // The sensor frame counter of the packet last returned.
  std::uint64_t frame_count() const noexcept { return frame_count_; }
  std::uint64_t ramps_generated() const noexcept { return ramps_generated_; }
  std::uint64_t noise_points_generated() const noexcept { return noise_points_; }

  // Scene time in seconds of a ramp of a frame (0 at the first ramp).
  double scene_time(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept;
  // The time the scene and the sensor's motion are at for a ramp: the scene
  // time since the latest restart of the drive (SensorMotion::restart_frames),
  // from the drive's start (drive_start_s).
  double drive_time(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept;
  // The timestamp (ns since the epoch, the sensor's clock) of a ramp of a frame.
  std::int64_t ramp_time_ns(std::uint64_t frame_count, std::uint16_t ramp_count) const noexcept;

  // From now on, hands the ground truth of every frame to `sink` once the
  // frame's last ramp pair is made (before its last datagrams are returned
  // by next()); an empty function stops it. A frame already begun is
  // reported from its next ramp pair on only: start before the first next()
  // or expect the first report to lack the rays traced before.
  void record_truth(std::function<void(const FrameTruth&)> sink);

  // The angles the client's DSP derives from a message (same float arithmetic).
  static float azimuth_of(std::int16_t beamsteer) noexcept;
  static float elevation_of(std::uint8_t elevation_idx, float elevation_fov_deg) noexcept;

  // The beam-steering code and switch setting of a ramp of a frame.
  std::int16_t beamsteer_of(std::uint16_t ramp_count, std::uint8_t mirror_dir) const noexcept;
  static std::uint8_t switch_of(std::uint16_t ramp_count, std::uint8_t mirror_dir) noexcept;
  static std::uint8_t mirror_dir_of(std::uint64_t frame_count) noexcept {
    return static_cast<std::uint8_t>(frame_count % 2 == 0 ? 1 : 0);
  }

  const Scene& scene() const noexcept { return scene_; }
  const SensorSimulatorConfig& config() const noexcept { return config_; }

 private:
  void make_ramp(std::uint16_t ramp_count, peltra::DspMessage& out);
  void start_truth(std::uint64_t frame);

  Scene scene_;
  SensorSimulatorConfig config_;
  std::mt19937_64 rng_;
  SimulatedPacket packet_;
  std::uint64_t frame_count_ = 0;
  std::uint16_t next_ramp_ = 0;
  std::uint16_t dsp_sequence_ = 0;
  std::uint16_t health_sequence_ = 0;
  std::uint64_t ramps_generated_ = 0;
  std::uint64_t noise_points_ = 0;
  // Velocity noise has its own generator, so turning it on leaves the noise
  // points where they were.
  std::mt19937_64 velocity_rng_;
  std::function<void(const FrameTruth&)> truth_sink_;
  FrameTruth truth_;
  peltra::DspMessage pending_down_;  // the down-ramp of the pair whose up-ramp went out last
};

}  // namespace halvex::sim
