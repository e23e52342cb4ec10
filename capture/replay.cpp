// Replay on an absolute schedule from the monotonic clock.
#include "capture/replay.h"

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/os_error.h"
#include "log/log.h"
#include "udp/address.h"
#include "udp/udp_sender.h"

namespace halvex::capture {

namespace {

constexpr std::string_view kLogTarget = "halvex_capture::replay";
// Longest single sleep, so that a stop request is seen within it.
constexpr std::int64_t kLongestSleepNs = 100'000'000;

std::int64_t monotonic_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Sleeps until `deadline` (monotonic ns) unless `stop` turns true first.
void sleep_until(std::int64_t deadline, const std::atomic<bool>* stop) noexcept {
  for (;;) {
    const std::int64_t now = monotonic_ns();
    if (now >= deadline || (stop != nullptr && stop->load(std::memory_order_relaxed))) return;
    const std::int64_t until = std::min(deadline, now + kLongestSleepNs);
    const timespec at{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
}

// Beyond these a schedule means nothing: at 1e-300 every time is infinite,
// at 1e300 every time is zero.
constexpr double kSlowestSpeed = 0.001;
constexpr double kFastestSpeed = 1000.0;
constexpr double kLongestGap = 86400.0;

}  // namespace

Status ReplayOptions::validate() const {
  if (!(speed == 0 || (speed >= kSlowestSpeed && speed <= kFastestSpeed))) {
    return Error(fmt::format("Replay speed must be 0 (as fast as possible) or from {} to {} (got {})", kSlowestSpeed,
                             kFastestSpeed, speed));
  }
  if (!(max_gap_s > 0 && max_gap_s <= kLongestGap)) {
    return Error(
        fmt::format("Replay's longest pause must be more than 0 and at most {} s (got {})", kLongestGap, max_gap_s));
  }
  Result<udp::SocketAddress> parsed = udp::parse_socket_addr(destination);
  if (!parsed.ok())
    return std::move(parsed).error().context(fmt::format("Invalid replay destination \"{}\"", destination));
  if (!parsed->is_ipv4()) return Error(fmt::format("Replay destination \"{}\" must be IPv4", destination));
  if (Result<in_addr> in = udp::parse_ipv4(interface_addr); !in.ok()) {
    return std::move(in).error().context(fmt::format("Invalid replay interface \"{}\"", interface_addr));
  }
  if (ttl == 0) return Error("Replay ttl must be at least 1");
  return success();
}

namespace {

// Datagrams due at the same moment leave together in one sendmmsg: a sensor
// stream has one every 16 us, closer than a thread can sleep and wake.
class SendBatch {
 public:
  static constexpr std::size_t kCapacity = 64;

  SendBatch(const UdpSender& sender, ReplayStats& stats) : sender_(sender), stats_(stats) {
    storage_.resize(kCapacity * kSlot);
  }

  bool full() const noexcept { return count_ == kCapacity; }

  void add(std::span<const std::uint8_t> payload, std::int64_t due) {
    const std::size_t size = std::min(payload.size(), kSlot);
    if (size > 0) std::memcpy(storage_.data() + count_ * kSlot, payload.data(), size);
    iov_[count_] = {storage_.data() + count_ * kSlot, size};
    due_[count_] = due;
    ++count_;
  }

  // Sends everything added; returns the send time.
  std::int64_t flush() {
    std::size_t done = 0;
    const udp::SocketAddress& to = sender_.destination();
    while (done < count_) {
      mmsghdr headers[kCapacity] = {};
      for (std::size_t i = done; i < count_; ++i) {
        msghdr& h = headers[i - done].msg_hdr;
        h.msg_name = const_cast<sockaddr*>(to.get());
        h.msg_namelen = to.length;
        h.msg_iov = &iov_[i];
        h.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(sender_.native_handle(), headers, static_cast<unsigned>(count_ - done), 0);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        if (stats_.send_errors++ == 0) {
          HLOG_WARN(kLogTarget, "Replay send to {} failed: {}", to.to_string(), os_error_text(errno));
        }
        ++done;  // that datagram is lost; go on with the rest
        continue;
      }
      for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
        ++stats_.datagrams;
        stats_.bytes += iov_[i].iov_len;
      }
      done += static_cast<std::size_t>(sent);
    }
    const std::int64_t now = monotonic_ns();
    for (std::size_t i = 0; i < count_; ++i) {
      if (due_[i] < 0) continue;  // unpaced
      const std::int64_t late = now - due_[i];
      stats_.max_late_ns = std::max(stats_.max_late_ns, late);
      late_sum_ += static_cast<double>(std::max<std::int64_t>(late, 0));
      ++paced_;
    }
    count_ = 0;
    return now;
  }

  double mean_late_ns() const noexcept { return paced_ == 0 ? 0.0 : late_sum_ / static_cast<double>(paced_); }

 private:
  static constexpr std::size_t kSlot = 65536;
  const UdpSender& sender_;
  ReplayStats& stats_;
  std::vector<std::uint8_t> storage_;
  iovec iov_[kCapacity] = {};
  std::int64_t due_[kCapacity] = {};
  std::size_t count_ = 0;
  double late_sum_ = 0;
  std::uint64_t paced_ = 0;
};

// Sleeps of the replay thread end within a microsecond of their deadline
// instead of the default 50 us; the previous slack is restored on return.
class TightTimerSlack {
 public:
  TightTimerSlack() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { ::prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0); }
  ~TightTimerSlack() {
    if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, previous_, 0, 0, 0);
  }
  TightTimerSlack(const TightTimerSlack&) = delete;
  TightTimerSlack& operator=(const TightTimerSlack&) = delete;

 private:
  int previous_;
};

}  // namespace

Result<ReplayStats> replay(const std::filesystem::path& path, const ReplayOptions& options,
                           const std::atomic<bool>* stop) {
  if (Status s = options.validate(); !s.ok()) return std::move(s).error();
  Result<CaptureFilter> filter = CaptureFilter::from_text(options.filter_group, options.filter_port);
  if (!filter.ok()) return std::move(filter).error();
  Result<UdpSender> sender = UdpSender::create_via(options.interface_addr, options.destination, options.ttl);
  if (!sender.ok()) return std::move(sender).error().context("Cannot open the replay socket");

  ReplayStats stats;
  SendBatch batch(*sender, stats);
  TightTimerSlack slack;
  const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  const std::int64_t start = monotonic_ns();
  // Capture time of the first datagram, and where each pass begins on the
  // schedule (capture ns after that first datagram).
  std::optional<std::int64_t> first_time;
  std::int64_t pass_offset = 0;
  std::int64_t last_offset = 0;
  std::int64_t first_gap = 0;
  // Capture time left out of the schedule: pauses beyond options.max_gap_s.
  std::int64_t cut = 0;
  std::int64_t previous_in_pass = 0;
  const auto max_gap_ns = static_cast<std::int64_t>(options.max_gap_s * 1e9);
  std::uint64_t read = 0;
  std::int64_t now = start;
  HLOG_INFO(kLogTarget, "Replaying {} to {} at {}", path.string(), options.destination,
            options.speed > 0 ? fmt::format("{}x", options.speed) : std::string("full speed"));
  for (;;) {
    Result<CaptureReader> reader = CaptureReader::open(path, *filter);
    if (!reader.ok()) return std::move(reader).error();
    std::uint64_t read_this_pass = 0;
    while (!stopped()) {
      Result<std::optional<CapturedDatagram>> next = reader->next();
      if (!next.ok()) return std::move(next).error();
      if (!*next) break;
      const CapturedDatagram& datagram = **next;
      if (!first_time) first_time = datagram.time_ns;
      // Time going backwards in a capture (merged files) is sent at once.
      std::int64_t in_pass = 0;
      if (__builtin_sub_overflow(datagram.time_ns, *first_time, &in_pass) || in_pass < 0) in_pass = 0;
      if (read_this_pass > 0 && in_pass - previous_in_pass > max_gap_ns) {
        const std::int64_t gap = in_pass - previous_in_pass;
        HLOG_WARN(kLogTarget, "Pause of {:.1f} s in {} before datagram {} (of this pass): cut to {} s",
                  static_cast<double>(gap) / 1e9, path.string(), read_this_pass + 1, options.max_gap_s);
        cut += gap - max_gap_ns;
        ++stats.gaps_cut;
      }
      previous_in_pass = std::max(previous_in_pass, in_pass);
      in_pass -= cut;
      if (read == 1 && first_gap == 0) first_gap = in_pass;
      ++read;
      ++read_this_pass;
      last_offset = std::max(last_offset, pass_offset + in_pass);
      std::int64_t due = -1;
      if (options.speed > 0) {
        due = start + static_cast<std::int64_t>(static_cast<double>(pass_offset + in_pass) / options.speed);
        if (due > now) {
          // What is due before this datagram leaves first; then wait for it.
          now = batch.flush();
          if (due > now) {
            sleep_until(due, stop);
            now = monotonic_ns();
          }
        }
      }
      batch.add(datagram.payload, due);
      if (batch.full()) now = batch.flush();
    }
    now = batch.flush();
    if (stopped()) break;
    ++stats.loops;
    if (!options.loop || read_this_pass == 0) break;
    cut = 0;
    previous_in_pass = 0;
    // The next pass starts one datagram interval after this one ended.
    pass_offset = last_offset + std::max<std::int64_t>(first_gap, 1);
  }
  stats.elapsed_s = static_cast<double>(monotonic_ns() - start) / 1e9;
  stats.mean_late_ns = batch.mean_late_ns();
  HLOG_INFO(kLogTarget, "Replay done: {} datagrams in {:.3f} s, latest send {} us behind schedule", stats.datagrams,
            stats.elapsed_s, stats.max_late_ns / 1000);
  return stats;
}

}  // namespace halvex::capture
