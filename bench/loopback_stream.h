// The sensor-like loopback stream of the receive benchmarks, and the bare
// receiver they are judged against: a paced sender (400 DSP datagrams then
// one heartbeat per frame, in small sendmmsg bursts), a thread taking the
// datagrams with blocking recvmmsg and nothing else, the client's receiver
// with a consumer draining its channel, and CPU accounting per second of
// sensor data. Shared by the receiver and capture benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "peltra/contract/packet.h"
#include "peltra/receiver/peltra_receiver.h"
#include "runtime/runtime.h"
#include "udp/datagram_batch.h"
#include "udp/udp_receiver.h"

namespace loopback_stream {

using namespace halvex;
using namespace halvex::peltra;
using namespace std::chrono_literals;

constexpr double kSensorRate = 1e9 / 16384.0;  // DSP datagrams per second
constexpr int kRampsPerFrame = 400;
constexpr const char* kGroup = "239.255.9.1";

// CPU time and context switches of the process or of the calling thread.
struct Usage {
  double cpu = 0;
  long switches = 0;
  Usage operator-(const Usage& o) const { return {cpu - o.cpu, switches - o.switches}; }
};

inline Usage usage(int who) {
  rusage u{};
  getrusage(who, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// One sensor stream at a fixed rate, sent in small bursts with sendmmsg.
struct SentStream {
  std::uint64_t datagrams = 0;   // all datagrams sent
  std::uint64_t dsp = 0;         // of which DSP
  std::uint64_t heartbeats = 0;  // of which heartbeats
  double seconds = 0;            // wall time the sending took
  Usage used;                    // by the sender thread
};

inline SentStream send_stream(std::uint16_t port, double dsp_rate, double seconds) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  SentStream result;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  unsigned char ttl = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kGroup, &to.sin_addr);

  // Datagrams per burst: bursts at least ~40 us apart, so sleeping stays accurate.
  const std::size_t burst = std::max<std::size_t>(4, static_cast<std::size_t>(dsp_rate * 40e-6));
  std::vector<std::array<std::uint8_t, kHealthDatagramSize>> buffers(burst);
  std::vector<iovec> iov(burst);
  std::vector<mmsghdr> msgs(burst);

  const Usage used_before = usage(RUSAGE_THREAD);
  const auto start = std::chrono::steady_clock::now();
  // Whole frames only, so the last ramp of the stream hands over the last batch.
  const auto total = (static_cast<std::uint64_t>(dsp_rate * seconds) / kRampsPerFrame + 1) * kRampsPerFrame;
  std::uint16_t dsp_seq = 0, hb_seq = 0;
  std::uint64_t frame = 0;
  int ramp = 0;
  DspMessage dsp;
  HealthMessage hb;
  for (std::uint64_t dsp_sent = 0; dsp_sent < total;) {
    std::size_t n = 0;
    while (n < burst && dsp_sent < total) {
      std::size_t len;
      if (ramp == kRampsPerFrame) {
        hb.frame_count = ++frame;
        len = encode_health_datagram(hb, hb_seq++, buffers[n].data());
        ++result.heartbeats;
        ramp = 0;
      } else {
        dsp.ramp_count = static_cast<std::uint16_t>(ramp);
        dsp.laser_waveform = static_cast<std::uint8_t>(ramp & 1);
        len = encode_dsp_datagram(dsp, dsp_seq++, buffers[n].data());
        ++result.dsp;
        ++dsp_sent;
        ++ramp;
      }
      iov[n] = {buffers[n].data(), len};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &to;
      msgs[n].msg_hdr.msg_namelen = sizeof to;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    for (std::size_t off = 0; off < n;) {
      const int sent = sendmmsg(fd, msgs.data() + off, static_cast<unsigned>(n - off), 0);
      if (sent <= 0) {
        std::this_thread::sleep_for(10us);  // send buffer full: the loopback is saturated
        continue;
      }
      off += static_cast<std::size_t>(sent);
    }
    result.datagrams += n;
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(dsp_sent) / dsp_rate));
    std::this_thread::sleep_until(due);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.used = usage(RUSAGE_THREAD) - used_before;
  close(fd);
  return result;
}

struct StepResult {
  double offered_rate = 0;   // DSP datagrams per second asked of the sender
  double achieved_rate = 0;  // what it managed
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  bool lossless = false;
  double cpu_per_second = 0;       // receive-side CPU seconds per second of sensor data
  double switches_per_second = 0;  // receive-side context switches per second of sensor data
};

inline std::uint16_t g_port = 46000;

// Waits until `count` stops growing (the stream has been drained).
inline void wait_for_quiet(const std::function<std::uint64_t()>& count, std::uint64_t expected) {
  std::uint64_t last = count();
  auto last_change = std::chrono::steady_clock::now();
  while (count() < expected && std::chrono::steady_clock::now() - last_change < 300ms) {
    std::this_thread::sleep_for(5ms);
    const std::uint64_t now = count();
    if (now != last) {
      last = now;
      last_change = std::chrono::steady_clock::now();
    }
  }
}

inline StepResult finish_step(double rate, const SentStream& sent, std::uint64_t delivered, bool counted_loss,
                              const Usage& process) {
  StepResult r;
  r.offered_rate = rate;
  r.achieved_rate = static_cast<double>(sent.dsp) / sent.seconds;
  r.sent = sent.datagrams;
  r.delivered = delivered;
  r.lossless = delivered == sent.datagrams && !counted_loss;
  const double sensor_seconds = static_cast<double>(sent.dsp) / kSensorRate;
  const Usage receive_side = process - sent.used;
  r.cpu_per_second = receive_side.cpu / sensor_seconds;
  r.switches_per_second = static_cast<double>(receive_side.switches) / sensor_seconds;
  return r;
}

// The baseline: a thread taking datagrams with blocking recvmmsg, nothing else.
inline StepResult run_bare(double rate, double seconds) {
  const std::uint16_t port = g_port++;
  auto socket =
      UdpReceiver::create(MulticastReceiverConfig::with_interface(fmt::format("0.0.0.0:{}", port), kGroup, "0.0.0.0"));
  if (!socket) {
    fmt::print(stderr, "bare receiver: {}\n", socket.error().message());
    std::exit(1);
  }
  (void)socket->enable_receive_timestamps();
  timeval timeout{0, 20000};
  setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    DatagramBatch batch(64, 4096);
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = recvmmsg(socket->native_handle(), batch.prepare(), 64, MSG_WAITFORONE, nullptr);
      if (n > 0) {
        batch.complete(static_cast<std::size_t>(n));
        received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      }
    }
  });
  std::this_thread::sleep_for(50ms);
  const Usage before = usage(RUSAGE_SELF);
  const SentStream sent = send_stream(port, rate, seconds);
  wait_for_quiet([&] { return received.load(); }, sent.datagrams);
  const Usage after = usage(RUSAGE_SELF);
  stop = true;
  reader.join();
  return finish_step(rate, sent, received.load(), false, after - before);
}

// The client's receiver on `port`, started on `runtime`, with a consumer task
// that hands every batch of its channel to `consume`. Destroying it stops the
// receiver, then the consumer.
class RunningReceiver {
 public:
  template <typename Consume>
  RunningReceiver(Runtime& runtime, std::uint16_t port, Consume consume) {
    ReceiverConfig config;
    config.multicast = MulticastReceiverConfig::with_interface(fmt::format("0.0.0.0:{}", port), kGroup, "0.0.0.0");
    config.peaks_per_frame = kRampsPerFrame;
    auto created = PeltraReceiver::create(config, false);
    if (!created) fail(created.error());
    auto [tx, rx] = make_channel<ReceiverBatch>(config.channel_capacity);
    {
      Runtime::Enter inside(runtime);
      auto started = start_receiver_task(std::move(*created), std::move(tx), nullptr, nullptr);
      if (!started) fail(started.error());
      receiver_.emplace(std::move(*started));
    }
    consumer_ = runtime.spawn([rx = std::move(rx), consume = std::move(consume)]() mutable -> asio::awaitable<void> {
      while (auto batch = co_await rx.receive()) consume(*batch);
    });
  }
  RunningReceiver(const RunningReceiver&) = delete;
  RunningReceiver& operator=(const RunningReceiver&) = delete;
  ~RunningReceiver() {
    receiver_.reset();
    consumer_.cancel();
    consumer_.wait_for(2000ms);
  }

  PeltraReceiver& receiver() { return *receiver_; }

 private:
  [[noreturn]] static void fail(const Error& error) {
    fmt::print(stderr, "receiver: {}\n", error.message());
    std::exit(1);
  }

  std::optional<PeltraReceiver> receiver_;
  TaskHandle consumer_;
};

inline void print_step(const char* who, double multiple, const StepResult& r) {
  fmt::print(
      "  {:<8} {:5.1f}x  offered {:9.0f}/s  achieved {:9.0f}/s  sent {:8}  delivered {:8}  {}  cpu {:.3f} s/s  "
      "{:6.0f} switches/s\n",
      who, multiple, r.offered_rate, r.achieved_rate, r.sent, r.delivered, r.lossless ? "lossless" : "LOSS    ",
      r.cpu_per_second, r.switches_per_second);
}

}  // namespace loopback_stream
