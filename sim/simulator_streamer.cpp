// The simulator's sending loop: sendmmsg in bursts, paced from the monotonic
// clock so that timer slack never accumulates into drift.
#include "sim/simulator_streamer.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "core/os_error.h"

namespace halvex::sim {

namespace {

constexpr std::size_t kBatch = 64;

}  // namespace

Result<SimulatorStreamer> SimulatorStreamer::open(const StreamOptions& options) {
  Result<UdpSender> sender = UdpSender::create_via(options.interface_addr, options.destination, options.ttl);
  if (!sender) return std::move(sender).error();
  // A large send buffer absorbs a burst that outruns the kernel; best effort.
  const int sndbuf = 4 << 20;
  (void)::setsockopt(sender->native_handle(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return SimulatorStreamer(std::move(*sender), options);
}

StreamStats SimulatorStreamer::run(SensorSimulator& simulator, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  StreamStats stats;
  std::mt19937_64 rng(options_.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  // One buffer per datagram of a batch; a ramp can expand into up to three
  // datagrams (itself, its duplicate, a garbage datagram).
  std::array<std::array<std::uint8_t, peltra::kHealthDatagramSize>, kBatch> buffers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::size_t queued = 0;

  auto flush = [&] {
    std::size_t offset = 0;
    while (offset < queued) {
      const int n =
          ::sendmmsg(sender_.native_handle(), msgs.data() + offset, static_cast<unsigned>(queued - offset), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        ++stats.send_errors;  // the rest of this batch is lost
        break;
      }
      for (int i = 0; i < n; ++i) stats.bytes += msgs[offset + i].msg_len;
      stats.datagrams_sent += static_cast<std::uint64_t>(n);
      offset += static_cast<std::size_t>(n);
    }
    queued = 0;
  };
  auto queue = [&](std::size_t length) {
    iov[queued] = iovec{buffers[queued].data(), length};
    msgs[queued] = mmsghdr{};
    msgs[queued].msg_hdr.msg_name = const_cast<sockaddr*>(sender_.destination().get());
    msgs[queued].msg_hdr.msg_namelen = sender_.destination().length;
    msgs[queued].msg_hdr.msg_iov = &iov[queued];
    msgs[queued].msg_hdr.msg_iovlen = 1;
    ++queued;
  };

  const std::uint16_t ramps_per_frame = simulator.config().ramps_per_frame;
  const double ramp_period_s = static_cast<double>(kRampPeriodNs) * 1e-9;
  const bool paced = options_.speed > 0;
  const auto start = Clock::now();
  const auto deadline =
      options_.duration_s > 0
          ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.duration_s))
          : Clock::time_point::max();
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (options_.frames != 0 && stats.frames >= options_.frames) break;

    // Ramps due by now at the configured speed; unpaced sends a burst per round.
    std::uint64_t due = stats.ramps + 256;
    if (paced) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      due = static_cast<std::uint64_t>(elapsed * options_.speed / ramp_period_s);
    }
    while (stats.ramps < due) {
      if (options_.frames != 0 && stats.frames >= options_.frames) break;
      const SimulatedPacket& packet = simulator.next();
      ++stats.ramps;
      const bool frame_done =
          (packet.kind == SimulatedPacket::Kind::Health ? packet.health.dsp.ramp_count : packet.dsp.ramp_count) ==
          ramps_per_frame - 1;
      if (frame_done) ++stats.frames;
      if (queued + 3 > kBatch) flush();
      const bool drop_last_ramp =
          frame_done && options_.drop_last_ramp_every != 0 && stats.frames % options_.drop_last_ramp_every == 0;
      if (drop_last_ramp) {
        ++stats.lost;
        ++stats.last_ramps_dropped;
      } else if (options_.loss_probability > 0 && unit(rng) < options_.loss_probability) {
        ++stats.lost;
      } else {
        const std::size_t length = packet.encode(buffers[queued].data());
        queue(length);
        if (packet.kind == SimulatedPacket::Kind::Health) {
          ++stats.health_sent;
        } else {
          ++stats.dsp_sent;
        }
        if (options_.duplicate_probability > 0 && unit(rng) < options_.duplicate_probability) {
          std::memcpy(buffers[queued].data(), buffers[queued - 1].data(), length);
          queue(length);
          ++stats.duplicated;
        }
      }
      if (options_.garbage_probability > 0 && unit(rng) < options_.garbage_probability) {
        const auto length = static_cast<std::size_t>(1 + rng() % peltra::kHealthDatagramSize);
        for (std::size_t i = 0; i < length; ++i) buffers[queued][i] = static_cast<std::uint8_t>(rng());
        // Never a valid opcode (1 to 6): garbage must not parse, or a random
        // sequence ID would spoil the loss counts the receiver is checked by.
        buffers[queued][0] = static_cast<std::uint8_t>(7 + rng() % 249);
        queue(length);
        ++stats.garbage_sent;
      }
    }
    flush();
    if (paced) {
      // Sleep to the next burst boundary measured from the start, so that
      // oversleeping one burst is made up by a larger next burst.
      const auto since_start = Clock::now() - start;
      const auto bursts = since_start / options_.burst_interval + 1;
      std::this_thread::sleep_until(std::min(deadline, start + bursts * options_.burst_interval));
    }
  }
  flush();
  stats.elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  return stats;
}

}  // namespace halvex::sim
