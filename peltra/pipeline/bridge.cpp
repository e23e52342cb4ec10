// Heartbeat resynchronisation, ramp accounting, pairing and frame ends.
#include "peltra/pipeline/bridge.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "peltra/dsp/point_generation.h"

namespace halvex::peltra {

namespace {

constexpr const char* kLogTarget = "peltra_pipeline::peltra_bridge";

// Frames in a row that must show the same other number of ramps before it is
// reported: a frame that lost its last ramps shows fewer once.
constexpr std::uint32_t kRampsMismatchFrames = 3;

// Whether frames that keep ending after `observed` ramps tell of a wrong
// setting. More ramps than configured can only be one; fewer could be the
// same last ramps lost frame after frame, which is believable for a few,
// not for an eighth of the frame.
bool ramps_mismatch(std::uint32_t observed, std::uint32_t configured) noexcept {
  // Examples: with 128 configured, a shortfall of max(4, 16) = 16 is needed, so 120 observed is
  // not reported and 112 is. With 20 configured, 4 fewer are needed, so 17 is not reported. Any
  // count above the configured one is reported.
  if (observed > configured) return true;
  return configured - observed >= std::max<std::uint32_t>(4, configured / 8);
}

// The scan mirror's direction as a heartbeat reports it.
VelocityDirection implied_direction(const HealthMessage& heartbeat) noexcept {
  // Any nonzero mirror_dir is taken as Forward.
  return heartbeat.dsp.mirror_dir == 0 ? VelocityDirection::Reverse : VelocityDirection::Forward;
}

}  // namespace

std::uint16_t missing_blocks(std::uint16_t missed, std::uint8_t laser_waveform) noexcept {
  // Traces: 2 missed ramps give 1 block when revealed by an up-ramp (waveform 0) and 2 when
  // revealed by a down-ramp. 3 missed give 2 either way. 4 missed give 2 and 3. Any waveform other
  // than 0 is treated like 1.
  if (missed == 1) return 1;
  const bool odd = missed % 2 == 1;
  if ((laser_waveform == 0) == odd) return static_cast<std::uint16_t>(missed / 2 + 1);
  return static_cast<std::uint16_t>((missed + 1) / 2);
}

Result<PeltraBridge> PeltraBridge::create(const DspConfig& dsp_config, const VelocityCorrection& velocity_correction,
                                          const ReflectanceScale& refl_scale, const PointBounds& bounds) {
  Result<DspParams> params = DspConfig::resolve_into_params(dsp_config, velocity_correction, refl_scale, bounds);
  if (!params) return std::move(params).error();
  return PeltraBridge(dsp_config, std::move(params).value());
}

PeltraBridge::PeltraBridge(const DspConfig& dsp_config, DspParams params)
    : dsp_config_(dsp_config), params_(std::move(params)) {
  // peaks_per_frame 128 gives a last ramp count of 127. Without peaks_per_frame, max_ramp_ stays
  // empty, which turns off drop counting and the end of frame at the last ramp, leaving rollover
  // as the only frame end.
  if (dsp_config_.peaks_per_frame) max_ramp_ = static_cast<std::uint16_t>(*dsp_config_.peaks_per_frame - 1);
}

// owns_summary_ passes to the new object and is cleared in the old one, so only one of them logs
// the drops summary when destroyed.
PeltraBridge::PeltraBridge(PeltraBridge&& other) noexcept
    : last_heartbeat_frame_(other.last_heartbeat_frame_),
      dsp_config_(std::move(other.dsp_config_)),
      dropped_ramps_(other.dropped_ramps_),
      duplicate_ramps_(other.duplicate_ramps_),
      received_ramps_(other.received_ramps_),
      params_(std::move(other.params_)),
      max_ramp_(other.max_ramp_),
      last_ramp_(other.last_ramp_),
      pending_up_(other.pending_up_),
      frame_index_(other.frame_index_),
      eof_at_max_(other.eof_at_max_),
      announced_(other.announced_),
      observed_ramps_(other.observed_ramps_),
      observed_repeats_(other.observed_repeats_),
      ramps_mismatch_reported_(other.ramps_mismatch_reported_),
      owns_summary_(std::exchange(other.owns_summary_, false)),
      warnings_(std::move(other.warnings_)) {}

PeltraBridge& PeltraBridge::operator=(PeltraBridge&& other) noexcept {
  if (this != &other) {
    log_release();  // the bridge being replaced is released
    last_heartbeat_frame_ = other.last_heartbeat_frame_;
    dsp_config_ = std::move(other.dsp_config_);
    dropped_ramps_ = other.dropped_ramps_;
    duplicate_ramps_ = other.duplicate_ramps_;
    received_ramps_ = other.received_ramps_;
    params_ = std::move(other.params_);
    max_ramp_ = other.max_ramp_;
    last_ramp_ = other.last_ramp_;
    pending_up_ = other.pending_up_;
    frame_index_ = other.frame_index_;
    eof_at_max_ = other.eof_at_max_;
    announced_ = other.announced_;
    observed_ramps_ = other.observed_ramps_;
    observed_repeats_ = other.observed_repeats_;
    ramps_mismatch_reported_ = other.ramps_mismatch_reported_;
    owns_summary_ = std::exchange(other.owns_summary_, false);
    warnings_ = std::move(other.warnings_);
  }
  return *this;
}

PeltraBridge::~PeltraBridge() { log_release(); }

PeltraBridge::Warnings::Warnings() noexcept
    : duplicate_heartbeat(kLogTarget, "Received duplicate heartbeat"),
      heartbeat_backwards(kLogTarget, "Heartbeat went backwards"),
      missed_heartbeats(kLogTarget, "Missed heartbeat(s)"),
      frame_count_mismatch(kLogTarget, "Frame count mismatch in latest heartbeat"),
      direction_mismatch(kLogTarget, "Velocity correction direction mismatch"),
      largest_ramp_count(kLogTarget, "Ramp count is the largest unsigned 16-bit value"),
      invalid_ramp_counts(kLogTarget, "Invalid ramp count values"),
      duplicate_ramp(kLogTarget, "Duplicate ramp count"),
      ramp_drop(kLogTarget, "Ramp drop detected"),
      cannot_pair(kLogTarget, "Cannot pair peaks"),
      unidentified_peak(kLogTarget, "Received peak - not identified as valid up or down ramp") {}

void PeltraBridge::Warnings::report() noexcept {
  for (log::RateLimit* limit :
       {&duplicate_heartbeat, &heartbeat_backwards, &missed_heartbeats, &frame_count_mismatch, &direction_mismatch,
        &largest_ramp_count, &invalid_ramp_counts, &duplicate_ramp, &ramp_drop, &cannot_pair, &unidentified_peak})
    limit->report();
}

void PeltraBridge::log_release() noexcept {
  // owns_summary_ makes this run at most once per object. A moved-from bridge, or one already
  // released by move assignment, logs nothing.
  if (!owns_summary_) return;
  owns_summary_ = false;
  warnings_.report();
  HLOG_INFO(kLogTarget, "PeltraBridge shutting down");
  const PeltraBridgeDropsReport report = drops_report();
  HLOG_INFO(kLogTarget, "Total received ramps: {}", report.received_ramps);
  if (report.dropped_ramps > 0) {
    // For example, 10 dropped and 990 received print 10 / 1000 [1.000000000%].
    HLOG_WARN(kLogTarget, "Dropped ramps detected: {} / {} [{:.9f}%]", report.dropped_ramps,
              report.dropped_ramps + report.received_ramps, report.drop_rate * 100.0f);
  } else {
    HLOG_INFO(kLogTarget, "No dropped ramps detected");
  }
  if (report.duplicate_ramps > 0) {
    HLOG_WARN(kLogTarget, "Duplicate ramps: {}", report.duplicate_ramps);
  } else {
    HLOG_INFO(kLogTarget, "No duplicate ramps");
  }
}

PeltraBridgeDropsReport PeltraBridge::drops_report() const noexcept {
  PeltraBridgeDropsReport report{received_ramps_, dropped_ramps_, duplicate_ramps_, 0.0f};
  const std::uint64_t total = received_ramps_ + dropped_ramps_;
  // With no ramps counted, the rate stays 0 instead of dividing by zero.
  if (total != 0) report.drop_rate = static_cast<float>(dropped_ramps_) / static_cast<float>(total);
  return report;
}

void PeltraBridge::emit_end_of_frame(MessageList& out) {
  VelocityDirection& direction = params_.velocity_correction.direction;
  // Each frame end flips the direction. None is left alone, and every later resync also skips
  // None.
  if (direction == VelocityDirection::Forward) {
    direction = VelocityDirection::Reverse;
  } else if (direction == VelocityDirection::Reverse) {
    direction = VelocityDirection::Forward;
  }
  out.push_back(EndOfFrame{frame_index_});
  ++frame_index_;
  // Dropping the pending up-ramp keeps an up-ramp from the ended frame from pairing with a
  // down-ramp of the next one.
  pending_up_.reset();

  // The heartbeat that opened the next frame arrived before this frame could
  // end (its last ramps were lost, or frames end by rollover only): its word
  // counts from here on.
  if (!announced_) return;
  const Announced next = *announced_;
  announced_.reset();
  // The comparison is made after the increment. Ending frame 11 makes frame_index_ 12, so an
  // announced 12 changes nothing, while an announced 14 resyncs to 14 with a warning.
  if (next.frame != std::uint64_t{frame_index_}) {
    if (warnings_.frame_count_mismatch.admit()) {
      HLOG_WARN(kLogTarget, "Frame count mismatch in latest heartbeat: Resyncing frame index {} -> {}", frame_index_,
                next.frame);
    }
    frame_index_ = static_cast<std::uint32_t>(next.frame);
  }
  if (direction != VelocityDirection::None && direction != next.direction) {
    if (warnings_.direction_mismatch.admit()) {
      HLOG_WARN(kLogTarget, "Velocity correction direction mismatch! Expected {}, heartbeat says {}. Resyncing.",
                to_string(direction), to_string(next.direction));
    }
    direction = next.direction;
  }
}

void PeltraBridge::check_ramps_per_frame(std::uint64_t heartbeat_frame) {
  // Runs only when a frame size is configured, a ramp and a heartbeat have both been seen, this
  // heartbeat directly follows the previous one, and no report has been made yet.
  if (ramps_mismatch_reported_ || !dsp_config_.peaks_per_frame || !last_ramp_ || !last_heartbeat_frame_ ||
      heartbeat_frame != *last_heartbeat_frame_ + 1) {
    return;
  }
  // last_ramp_ still holds the last ramp of the frame this heartbeat closes, so a last ramp of 255
  // gives 256 observed.
  const std::uint32_t observed = std::uint32_t{*last_ramp_} + 1;
  // A different count restarts the run at 1, so three consecutive qualifying heartbeats showing
  // the same count are needed.
  observed_repeats_ = observed == observed_ramps_ ? observed_repeats_ + 1 : 1;
  observed_ramps_ = observed;
  if (observed_repeats_ < kRampsMismatchFrames || !ramps_mismatch(observed, *dsp_config_.peaks_per_frame)) return;
  ramps_mismatch_reported_ = true;
  HLOG_WARN(kLogTarget,
            "Ramps per frame mismatch: the stream has {} ramps per frame, the configuration {}; set "
            "dsp.peaks_per_frame to {}",
            observed, *dsp_config_.peaks_per_frame, observed);
}

void PeltraBridge::process(const HealthMessage& heartbeat, MessageList& /*out*/) {
  const std::uint64_t f = heartbeat.frame_count;
  const VelocityDirection implied = implied_direction(heartbeat);
  VelocityDirection& direction = params_.velocity_correction.direction;

  // The first heartbeat sets the frame index outright and, unless the direction is None, the
  // direction too; there is no earlier frame to defer to.
  if (!last_heartbeat_frame_) {
    HLOG_INFO(kLogTarget, "Received first heartbeat - starting point processing");
    frame_index_ = static_cast<std::uint32_t>(f);
    if (direction != VelocityDirection::None) {
      direction = implied;
      HLOG_INFO(kLogTarget, "Velocity correction direction initialized on frame {}: {}", f, to_string(direction));
    }
  } else {
    // Called before last_heartbeat_frame_ is updated, so it compares f with the previous
    // heartbeat.
    check_ramps_per_frame(f);
    const std::uint64_t l = *last_heartbeat_frame_;
    if (f == l) {
      if (warnings_.duplicate_heartbeat.admit()) HLOG_WARN(kLogTarget, "Received duplicate heartbeat for frame {}", f);
      // A duplicate changes no state.
      return;
    }
    if (f < l) {
      // A backwards count resets at once, even mid-frame, and forgets any announcement made under
      // the old numbering.
      announced_.reset();
      if (warnings_.heartbeat_backwards.admit())
        HLOG_WARN(kLogTarget, "Heartbeat went backwards. Resyncing frame_index {} -> {}", frame_index_, f);
      frame_index_ = static_cast<std::uint32_t>(f);
      if (direction != VelocityDirection::None) {
        direction = implied;
        HLOG_DEBUG(kLogTarget, "Velocity correction direction resynced on stream reset");
      }
    } else {
      // For example, l = 10 and f = 13 logs 2 missed heartbeats, expected frame 11.
      if (f - l > 1 && warnings_.missed_heartbeats.admit())
        HLOG_WARN(kLogTarget, "Missed {} heartbeat(s): expected frame {}, got {}", f - l - 1, l + 1, f);
      if (frame_open()) {
        // A heartbeat opens its frame, so the frame still open here is an
        // earlier one whose end has not been seen yet: what the heartbeat
        // says applies from that end on (a newer heartbeat replaces it).
        announced_ = Announced{f, implied};
      } else {
        // With no frame open, the heartbeat applies at once.
        if (f != std::uint64_t{frame_index_}) {
          if (warnings_.frame_count_mismatch.admit()) {
            HLOG_WARN(kLogTarget, "Frame count mismatch in latest heartbeat: Resyncing frame index {} -> {}",
                      frame_index_, f);
          }
          frame_index_ = static_cast<std::uint32_t>(f);
        }
        if (direction != VelocityDirection::None && direction != implied) {
          if (warnings_.direction_mismatch.admit()) {
            HLOG_WARN(kLogTarget, "Velocity correction direction mismatch! Expected {}, heartbeat says {}. Resyncing.",
                      to_string(direction), to_string(implied));
          }
          direction = implied;
        }
      }
    }
  }

  // Recorded after forward and backward heartbeats alike; a duplicate has already returned.
  last_heartbeat_frame_ = f;
  HLOG_DEBUG(kLogTarget, "Heartbeat: frame={}, ramps={}, total_drops_count={}, mirror_dir={}", f, heartbeat.ramps,
             heartbeat.total_drops_count, heartbeat.dsp.mirror_dir);
}

void PeltraBridge::process(const DspMessage& message, MessageList& out) {
  if (!last_heartbeat_frame_) return;  // nothing is tracked before the first heartbeat
  const std::uint16_t r = message.ramp_count;
  // Discarded ramps leave last_ramp_ untouched, so gaps and rollover are measured between kept
  // ramps only.
  if (dsp_config_.discard_first_n_peaks && r < *dsp_config_.discard_first_n_peaks) return;
  if (r == 65535) {
    if (warnings_.largest_ramp_count.admit())
      HLOG_WARN(kLogTarget, "Ramp count {} is the largest unsigned 16-bit value - discarding message", r);
    return;
  }

  bool repeated = false;
  if (last_ramp_) {
    const std::uint16_t p = *last_ramp_;
    repeated = r == p;
    // Rollover ends a frame that lost its last ramp: with max 127, last 125 and next 0, EndOfFrame
    // is emitted here. When an end at 127 was already emitted, eof_at_max_ stops the following 0
    // from ending the next frame empty.
    if (r < p && !eof_at_max_) {
      HLOG_DEBUG(kLogTarget, "Frame boundary detected (rollover fallback): ramp {} -> {}", p, r);
      emit_end_of_frame(out);
    }
    if (max_ramp_) {
      // The result is handled three ways: an error only warns and counts nothing, an empty value
      // counts a duplicate, and a number is the count of ramps lost between p and r.
      const Result<std::optional<std::uint16_t>> missed = count_drops_with_max(p, r, *max_ramp_);
      if (!missed) {
        if (warnings_.invalid_ramp_counts.admit()) {
          HLOG_WARN(kLogTarget, "Invalid ramp count values: {} -> {}, max={} - {}", p, r, *max_ramp_,
                    missed.error().message());
        }
      } else if (!missed->has_value()) {
        ++duplicate_ramps_;
        if (warnings_.duplicate_ramp.admit()) HLOG_WARN(kLogTarget, "Duplicate ramp count: {} -> {}", p, r);
      } else if (const std::uint16_t n = **missed; n > 0) {
        dropped_ramps_ += n;
        ++received_ramps_;
        if (warnings_.ramp_drop.admit()) HLOG_WARN(kLogTarget, "Ramp drop detected: {} -> {} ({} dropped)", p, r, n);
        // Each gap is reported once, as point blocks via missing_blocks, using the waveform of the
        // message that ended it.
        out.push_back(RampsDropped{missing_blocks(n, message.laser_waveform)});
      } else {
        ++received_ramps_;
      }
    }
  }

  // A repeated message (a duplicated datagram) must not re-arm the rollover
  // rule: after an end of frame at max_ramp, a repeat of that last ramp
  // would otherwise let the next frame's first ramp end an empty frame.
  if (!repeated) eof_at_max_ = false;
  // Stored even when the message later goes unpaired or has an unknown waveform, so the next gap
  // is measured from it.
  last_ramp_ = r;

  switch (message.laser_waveform) {
    case 0:
      // A newer up-ramp replaces an unpaired older one without a warning.
      pending_up_ = message;
      return;
    case 1: {
      // A down-ramp with no up-ramp waiting returns before the last-ramp check, so if it was ramp
      // max_ramp, the frame ends by rollover instead.
      if (!pending_up_) return;
      const DspMessage& up = *pending_up_;
      DspDropReason failure = DspDropReason::Valid;
      // Pairing needs the down-ramp to carry the very next count (up 126 needs down 127) and equal
      // switch and beamsteer settings. Only the first failing test is reported.
      if (r != static_cast<std::uint16_t>(up.ramp_count + 1)) {
        failure = DspDropReason::RampCountMismatch;
      } else if (message.switch_setting != up.switch_setting) {
        failure = DspDropReason::SwitchSettingMismatch;
      } else if (message.beamsteer != up.beamsteer) {
        failure = DspDropReason::BeamsteerMismatch;
      }
      if (failure != DspDropReason::Valid) {
        if (warnings_.cannot_pair.admit())
          HLOG_WARN(kLogTarget, "Cannot pair peaks: ramps {} and {} due to {}", up.ramp_count, r, to_string(failure));
      } else {
        // Built in place in the scratch message: one copy into the list.
        PointBlock& block = std::get<PointBlock>(scratch_);
        process_peak_pair_into(up, message, params_, block.points);
        // The timestamp, ramp count and mirror direction of the block come from the up-ramp.
        block.timestamp_seconds = up.timestamp.seconds();
        block.timestamp_nanoseconds = up.timestamp.nanoseconds();
        block.ramp_count = up.ramp_count;
        block.mirror_dir = up.mirror_dir;
        out.push_back(scratch_);
      }
      // The up-ramp is consumed whether or not the pair was valid.
      pending_up_.reset();
      if (max_ramp_ && r == *max_ramp_) {
        HLOG_DEBUG(kLogTarget, "EOF emitted at max ramp count: {}", r);
        // eof_at_max_ is set before the end is emitted. It makes frame_open() false, so heartbeats
        // arriving now apply at once instead of being announced.
        eof_at_max_ = true;
        emit_end_of_frame(out);
      }
      return;
    }
    default:
      // Waveforms other than 0 and 1 have still updated last_ramp_ and the drop counters above.
      if (warnings_.unidentified_peak.admit())
        HLOG_WARN(kLogTarget, "Received peak - not identified as valid up or down ramp");
      return;
  }
}

}  // namespace halvex::peltra
