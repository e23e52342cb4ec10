// Rate estimate and pause length of the receive pacer.
#include "peltra/receiver/receive_pacer.h"

namespace halvex::peltra {

namespace {

// Weight of the newest rate sample: smooths single late or early wake-ups
// while following a change of speed within a few cycles.
constexpr double kNewSampleWeight = 0.25;

}  // namespace

std::optional<ReceivePacer::Clock::duration> ReceivePacer::after_read(std::size_t datagrams, bool emptied,
                                                                      Clock::time_point now) noexcept {
  cycle_datagrams_ += datagrams;
  if (!emptied) return std::nullopt;  // more is queued: read on at once

  if (cycle_start_) {
    const double seconds = std::chrono::duration<double>(now - *cycle_start_).count();
    if (seconds > 0) {
      const double sample = static_cast<double>(cycle_datagrams_) / seconds;
      rate_ = rate_ == 0 ? sample : rate_ + kNewSampleWeight * (sample - rate_);
    }
  }
  cycle_start_ = now;
  cycle_datagrams_ = 0;

  if (rate_ <= 0) return std::nullopt;
  const auto pause = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(kDatagramsPerWake) / rate_));
  if (pause < kShortestPause || pause > kLongestPause) return std::nullopt;
  return pause;
}

}  // namespace halvex::peltra
