// Keeps a warning that a remote peer can trigger at will (one per malformed
// datagram, say) from flooding the log: the first few of each interval are
// logged in full, the rest are only counted, and the count is logged once
// per interval.
//
//   log::RateLimit parse_warnings(kLogTarget, "Failed to parse packet");
//   if (parse_warnings.admit()) HLOG_WARN(kLogTarget, "Failed to parse packet: {}", why);
//
// One limiter per log site, owned by the component that logs there (not
// thread-safe).
// Releasing it reports what is still uncounted, so no suppressed warning goes
// unmentioned.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace halvex::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kDefaultBurst = 10;
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(1);

  // `what` names the warning in the suppression line; it must outlive the limiter.
  RateLimit(std::string_view target, std::string_view what, std::uint32_t burst = kDefaultBurst,
            Clock::duration interval = kDefaultInterval) noexcept
      : target_(target), what_(what), burst_(burst), interval_(interval) {}
  // Moving hands the uncounted warnings over, so they are reported once.
  RateLimit(RateLimit&& other) noexcept
      : target_(other.target_),
        what_(other.what_),
        burst_(other.burst_),
        interval_(other.interval_),
        interval_start_(other.interval_start_),
        admitted_(other.admitted_),
        suppressed_(std::exchange(other.suppressed_, 0)),
        suppressed_total_(other.suppressed_total_) {}
  RateLimit& operator=(RateLimit&& other) noexcept {
    if (this != &other) {
      report();
      target_ = other.target_;
      what_ = other.what_;
      burst_ = other.burst_;
      interval_ = other.interval_;
      interval_start_ = other.interval_start_;
      admitted_ = other.admitted_;
      suppressed_ = std::exchange(other.suppressed_, 0);
      suppressed_total_ = other.suppressed_total_;
    }
    return *this;
  }
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;
  ~RateLimit() { report(); }

  // True when this occurrence should be logged in full. Once an interval is
  // over, the warnings suppressed in it are reported first.
  bool admit(Clock::time_point now = Clock::now()) noexcept {
    if (now - interval_start_ >= interval_) {
      report();
      interval_start_ = now;
      admitted_ = 0;
    }
    if (admitted_ < burst_) {
      ++admitted_;
      return true;
    }
    ++suppressed_;
    ++suppressed_total_;
    return false;
  }

  // Logs the count suppressed since the last report, if any.
  void report() noexcept {
    if (suppressed_ == 0) return;
    HLOG_WARN(target_, "{} more \"{}\" warnings suppressed (at most {} per {} ms are logged)", suppressed_, what_,
              burst_, std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count());
    suppressed_ = 0;
  }

  // Every occurrence not logged in full since creation.
  std::uint64_t suppressed_total() const noexcept { return suppressed_total_; }

 private:
  std::string_view target_;
  std::string_view what_;
  std::uint32_t burst_;
  Clock::duration interval_;
  Clock::time_point interval_start_{};
  std::uint32_t admitted_ = 0;
  std::uint64_t suppressed_ = 0;
  std::uint64_t suppressed_total_ = 0;
};

}  // namespace halvex::log
