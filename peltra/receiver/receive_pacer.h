// How long the receive task may pause after it has emptied the socket, so
// that a busy stream is read a handful of datagrams per wake-up instead of
// one or two.
//
// The sensor sends one datagram every 16 us. A reader that waits for
// readiness after every empty read is woken for nearly each of them, and the
// wake-ups (two context switches each) then cost more than reading the data.
// Pausing until about kDatagramsPerWake datagrams are due keeps the wake-up
// rate near rate / kDatagramsPerWake (about 1,000 a second for the sensor)
// while the socket holds no more than those datagrams, far below any receive
// buffer. Each datagram still carries the kernel's receive time, so pausing
// changes no timestamp; it delays delivery by at most kLongestPause.
//
// Slow streams (a pause longer than kLongestPause would be needed) and very
// fast ones (shorter than kShortestPause) are read on readiness as before.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace halvex::peltra {

class ReceivePacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kDatagramsPerWake = 64;
  static constexpr Clock::duration kShortestPause = std::chrono::microseconds(20);
  static constexpr Clock::duration kLongestPause = std::chrono::milliseconds(2);

  // Records a read that took `datagrams` at `now`; `emptied` when it found
  // fewer than it could take (the socket was empty afterwards). Returns how
  // long to pause before the next read, or nothing to wait for readiness.
  std::optional<Clock::duration> after_read(std::size_t datagrams, bool emptied, Clock::time_point now) noexcept;

  // Datagrams per second as currently estimated (0 before the first cycle).
  double rate() const noexcept { return rate_; }

 private:
  // A cycle runs from one emptying read to the next; its datagrams over its
  // duration are one rate sample.
  std::optional<Clock::time_point> cycle_start_;
  std::size_t cycle_datagrams_ = 0;
  double rate_ = 0;
};

}  // namespace halvex::peltra
