// Replay on an absolute schedule from the monotonic clock.
#include "capture/replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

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

Result<UdpSender> open_sender(const ReplayOptions& options, const udp::SocketAddress& destination) {
  const std::string bind = options.interface_addr + ":0";
  const auto* in = reinterpret_cast<const sockaddr_in*>(destination.get());
  if (IN_MULTICAST(ntohl(in->sin_addr.s_addr))) {
    Result<UdpSender> sender = UdpSender::create(MulticastSenderConfig{bind, options.destination, options.ttl});
    if (!sender.ok()) return sender;
    Result<in_addr> interface = udp::parse_ipv4(options.interface_addr);
    if (interface.ok() && ::setsockopt(sender->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &*interface,
                                       sizeof(in_addr)) != 0) {
      return udp::os_error(errno).context("Cannot send multicast through " + options.interface_addr);
    }
    return sender;
  }
  return UdpSender::create(UnicastSenderConfig{bind, options.destination});
}

}  // namespace

Status ReplayOptions::validate() const {
  if (!(speed >= 0) || !std::isfinite(speed)) return Error(fmt::format("Replay speed must be 0 or more (got {})", speed));
  Result<udp::SocketAddress> parsed = udp::parse_socket_addr(destination);
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("Invalid replay destination \"{}\"", destination));
  if (!parsed->is_ipv4()) return Error(fmt::format("Replay destination \"{}\" must be IPv4", destination));
  if (Result<in_addr> in = udp::parse_ipv4(interface_addr); !in.ok()) {
    return std::move(in).error().context(fmt::format("Invalid replay interface \"{}\"", interface_addr));
  }
  if (ttl == 0) return Error("Replay ttl must be at least 1");
  return success();
}

Result<ReplayStats> replay(const std::filesystem::path& path, const ReplayOptions& options,
                           const std::atomic<bool>* stop) {
  if (Status s = options.validate(); !s.ok()) return std::move(s).error();
  Result<CaptureFilter> filter = CaptureFilter::from_text(options.filter_group, options.filter_port);
  if (!filter.ok()) return std::move(filter).error();
  const udp::SocketAddress destination = *udp::parse_socket_addr(options.destination);
  Result<UdpSender> sender = open_sender(options, destination);
  if (!sender.ok()) return std::move(sender).error().context("Cannot open the replay socket");

  ReplayStats stats;
  double late_sum = 0;
  const std::int64_t start = monotonic_ns();
  // Capture time of the first datagram, and where each pass begins on the
  // schedule (capture ns after that first datagram).
  std::optional<std::int64_t> first_time;
  std::int64_t pass_offset = 0;
  std::int64_t last_offset = 0;
  std::int64_t first_gap = 0;
  HLOG_INFO(kLogTarget, "Replaying {} to {} at {}", path.string(), options.destination,
            options.speed > 0 ? fmt::format("{}x", options.speed) : std::string("full speed"));
  for (;;) {
    Result<CaptureReader> reader = CaptureReader::open(path, *filter);
    if (!reader.ok()) return std::move(reader).error();
    std::uint64_t sent_this_pass = 0;
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
      Result<std::optional<CapturedDatagram>> next = reader->next();
      if (!next.ok()) return std::move(next).error();
      if (!*next) break;
      const CapturedDatagram& datagram = **next;
      if (!first_time) first_time = datagram.time_ns;
      // Time going backwards in a capture (merged files) is sent at once.
      const std::int64_t in_pass = std::max<std::int64_t>(0, datagram.time_ns - *first_time);
      if (stats.datagrams == 1 && first_gap == 0) first_gap = in_pass;
      last_offset = std::max(last_offset, pass_offset + in_pass);
      if (options.speed > 0) {
        const auto due = start + static_cast<std::int64_t>(static_cast<double>(pass_offset + in_pass) / options.speed);
        sleep_until(due, stop);
        const std::int64_t late = monotonic_ns() - due;
        stats.max_late_ns = std::max(stats.max_late_ns, late);
        late_sum += static_cast<double>(std::max<std::int64_t>(late, 0));
      }
      Result<std::size_t> sent = sender->send(datagram.payload);
      if (sent.ok()) {
        ++stats.datagrams;
        ++sent_this_pass;
        stats.bytes += datagram.payload.size();
      } else if (stats.send_errors++ == 0) {
        HLOG_WARN(kLogTarget, "Replay send to {} failed: {}", options.destination, sent.error().message());
      }
    }
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    ++stats.loops;
    if (!options.loop || sent_this_pass == 0) break;
    // The next pass starts one datagram interval after this one ended.
    pass_offset = last_offset + std::max<std::int64_t>(first_gap, 1);
  }
  stats.elapsed_s = static_cast<double>(monotonic_ns() - start) / 1e9;
  if (stats.datagrams > 0) stats.mean_late_ns = late_sum / static_cast<double>(stats.datagrams);
  HLOG_INFO(kLogTarget, "Replay done: {} datagrams in {:.3f} s, latest send {} us behind schedule", stats.datagrams,
            stats.elapsed_s, stats.max_late_ns / 1000);
  return stats;
}

}  // namespace halvex::capture
