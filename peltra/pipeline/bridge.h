// The first stage of the sensor pipeline: follows heartbeats and ramp
// counts, pairs each up-ramp with its down-ramp into a block of eight points,
// reports lost ramps and decides where frames end.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/error.h"
#include "log/rate_limit.h"
#include "peltra/contract/packet.h"
#include "peltra/dsp/dsp_config.h"
#include "peltra/pipeline/message.h"
#include "peltra/receiver/receiver_message.h"

namespace halvex::peltra {

struct PeltraBridgeDropsReport {
  std::uint64_t received_ramps = 0;
  std::uint64_t dropped_ramps = 0;
  std::uint64_t duplicate_ramps = 0;
  float drop_rate = 0;  // dropped / (received + dropped), 0 when both are 0
};

class PeltraBridge {
 public:
  // Resolves the DSP parameters; their error is returned unchanged.
  static Result<PeltraBridge> create(const DspConfig& dsp_config, const VelocityCorrection& velocity_correction,
                                     const ReflectanceScale& refl_scale, const PointBounds& bounds);

  PeltraBridge(PeltraBridge&& other) noexcept;
  PeltraBridge& operator=(PeltraBridge&& other) noexcept;
  PeltraBridge(const PeltraBridge&) = delete;
  PeltraBridge& operator=(const PeltraBridge&) = delete;
  // Logs "PeltraBridge shutting down" and the drops summary.
  ~PeltraBridge();

  // One heartbeat: resynchronises the frame index and the velocity-correction
  // direction. Never produces pipeline messages.
  void process(const HealthMessage& heartbeat, MessageList& out);
  // One DSP message. Appends, each at most once and in this order: the end of
  // frame found by rollover, RampsDropped, Points, the end of frame at the
  // last ramp of a frame.
  void process(const DspMessage& message, MessageList& out);

  // Either of the above, as the receiver batches them.
  void process(const ReceiverMessage& message, MessageList& out) {
    std::visit([&](const auto& m) { process(m, out); }, message);
  }
  MessageList process(const ReceiverMessage& message) {
    MessageList out;
    process(message, out);
    return out;
  }

  MessageList process(const HealthMessage& heartbeat) {
    MessageList out;
    process(heartbeat, out);
    return out;
  }
  MessageList process(const DspMessage& message) {
    MessageList out;
    process(message, out);
    return out;
  }

  // Appends EndOfFrame(frame_index) and forgets the pending up-ramp; the
  // next frame gets the index and direction a heartbeat announced during
  // the frame just ended, or else the next index and the flipped direction.
  void emit_end_of_frame(MessageList& out);

  PeltraBridgeDropsReport drops_report() const noexcept;
  std::uint32_t frame_index() const noexcept { return frame_index_; }
  VelocityDirection direction() const noexcept { return params_.velocity_correction.direction; }
  const DspParams& params() const noexcept { return params_; }

 private:
  // What a heartbeat said about the frame after the open one.
  struct Announced {
    std::uint64_t frame = 0;
    VelocityDirection direction = VelocityDirection::None;
  };

  PeltraBridge(const DspConfig& dsp_config, DspParams params);
  void log_release() noexcept;
  // Compares the ramps of the sensor frame a heartbeat closes (its last ramp
  // count + 1) with dsp.peaks_per_frame: a wrong setting gives frames cut in
  // the wrong places without any other sign (a stream with more ramps splits
  // every frame in two), so it is said once, with the value to use, after a
  // few frames agree on it.
  void check_ramps_per_frame(std::uint64_t heartbeat_frame);
  // A DSP message has been handled since the last end of frame.
  bool frame_open() const noexcept { return last_ramp_.has_value() && !eof_at_max_; }

  std::optional<std::uint64_t> last_heartbeat_frame_;
  DspConfig dsp_config_;
  std::uint64_t dropped_ramps_ = 0;
  std::uint64_t duplicate_ramps_ = 0;
  std::uint64_t received_ramps_ = 0;
  DspParams params_;
  std::optional<std::uint16_t> max_ramp_;
  std::optional<std::uint16_t> last_ramp_;
  std::optional<DspMessage> pending_up_;
  std::uint32_t frame_index_ = 0;
  bool eof_at_max_ = false;
  std::optional<Announced> announced_;
  std::uint32_t observed_ramps_ = 0;  // ramps per frame the stream showed, 0 before any
  std::uint32_t observed_repeats_ = 0;
  bool ramps_mismatch_reported_ = false;
  bool owns_summary_ = true;  // false once moved from
  PipelineMessage scratch_{PointBlock{}};

  // Every message can raise a warning, and the sensor (or whoever sends in
  // its place) decides how many arrive: each kind is rate-limited.
  struct Warnings {
    Warnings() noexcept;
    void report() noexcept;
    log::RateLimit duplicate_heartbeat, heartbeat_backwards, missed_heartbeats, frame_count_mismatch,
        direction_mismatch, largest_ramp_count, invalid_ramp_counts, duplicate_ramp, ramp_drop, cannot_pair,
        unidentified_peak;
  };
  Warnings warnings_;
};

// Point blocks missing after `missed` lost ramps, given the waveform of the
// message that revealed the gap (0 up-ramp, 1 down-ramp).
std::uint16_t missing_blocks(std::uint16_t missed, std::uint8_t laser_waveform) noexcept;

}  // namespace halvex::peltra
