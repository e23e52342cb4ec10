// Sensor client throughput and cost, against a bare recvmmsg receiver
// measured in the same run on the same stream.
//
//   scripts/netns.sh build/bench/peltra_client_bench [seconds [channel_capacity]]
//
// seconds defaults to 60; channel_capacity (batches between the receiver and
// the pipeline) to the client's default of 10. On a machine shared by many
// busy processes a larger channel absorbs scheduling delays of the pipeline
// thread, which separates those from the client's own cost.
//
// 1. Real time: the simulator streams at 1x for the given time; the client
//    takes frames with a caller polling every 10 ms. Reported: sequence and
//    backpressure drops, frames delivered, and the client's CPU time per
//    second of sensor data, next to the bare receiver's. The client runs
//    twice, handing frames over through the latest-frame slot and through the
//    frame queue (the caller then takes every waiting frame), and the queue's
//    CPU is given as a ratio to the slot's.
// 2. Speed: the stream is replayed at rising speed factors; the highest
//    factor that the client (and the bare receiver) take without loss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "log/log.h"
#include "peltra/client/peltra_client.h"
#include "sim/simulator_streamer.h"

namespace {

using namespace halvex;
using namespace std::chrono_literals;

constexpr const char* kGroup = "239.255.90.1";
constexpr std::uint16_t kPort = 47900;
constexpr std::uint16_t kRampsPerFrame = 6144;
// The sensor sends each ramp's datagram on its own, every 16 us; bursts this
// short (about three datagrams at 1x) are as close as a sleeping sender gets,
// so receivers are woken about as often as by the sensor. Millisecond bursts
// would hide the cost of wake-ups from both receivers.
constexpr std::chrono::microseconds kBurstInterval{50};

double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Streams `seconds` of sensor time at `speed`; reports the stats and the
// sending thread's own CPU time.
struct SendResult {
  sim::StreamStats stats;
  double cpu = 0;
};

std::thread start_sender(double speed, double sensor_seconds, SendResult& out) {
  return std::thread([=, &out] {
    sim::StreamOptions options;
    options.destination = std::string(kGroup) + ":" + std::to_string(kPort);
    options.speed = speed;
    options.burst_interval = kBurstInterval;
    options.frames = static_cast<std::uint64_t>(sensor_seconds / (kRampsPerFrame * 16384e-9));
    sim::SensorSimulatorConfig sensor;
    sensor.ramps_per_frame = kRampsPerFrame;
    sim::SensorSimulator simulator(sim::Scene::demo(), sensor);
    auto streamer = sim::SimulatorStreamer::open(options);
    if (!streamer.ok()) {
      std::fprintf(stderr, "cannot open the simulator socket: %s\n", streamer.error().chain().c_str());
      std::exit(1);
    }
    const double cpu0 = thread_cpu();
    out.stats = streamer->run(simulator);
    out.cpu = thread_cpu() - cpu0;
  });
}

struct BareResult {
  std::uint64_t datagrams = 0;
  double cpu = 0;
  double achieved_speed = 0;  // sensor time sent per wall time
};

// The baseline: one thread, one socket joined to the group, recvmmsg in a loop.
BareResult run_bare(double speed, double sensor_seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  const int rcvbuf = 2 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ip_mreq mreq{};
  inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  BareResult result;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    constexpr std::size_t kBatch = 64;
    static std::uint8_t buffers[kBatch][4096];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = iovec{buffers[i], sizeof buffers[i]};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const double cpu0 = thread_cpu();
    while (!done.load()) {
      const int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) result.datagrams += static_cast<std::uint64_t>(n);
    }
    result.cpu = thread_cpu() - cpu0;
  });
  SendResult sent;
  std::thread sender = start_sender(speed, sensor_seconds, sent);
  sender.join();
  std::this_thread::sleep_for(300ms);
  done = true;
  receiver.join();
  ::close(fd);
  result.achieved_speed = static_cast<double>(sent.stats.ramps) * 16384e-9 / sent.stats.elapsed_s;
  if (result.datagrams != sent.stats.datagrams_sent) result.datagrams = 0;  // lossy: not a pass
  return result;
}

struct ClientResult {
  bool loss_free = false;
  std::uint64_t frames_taken = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_replaced = 0;
  std::uint64_t sequence_drops = 0;
  std::uint64_t backpressure = 0;
  double client_cpu = 0;  // process CPU less the simulator's sending thread
  double sensor_seconds = 0;
  double achieved_speed = 0;
};

std::size_t g_channel_capacity = 10;

ClientResult run_client(double speed, double sensor_seconds,
                        peltra::FrameHandover handover = peltra::FrameHandover::latest_frame()) {
  peltra::PeltraConfig config;
  config.set_receiver_channel_capacity(g_channel_capacity);
  config.set_bind_addr("0.0.0.0:" + std::to_string(kPort));
  config.set_group_addr(kGroup);
  config.set_interface_addr("127.0.0.1");
  config.set_ramps_per_frame(kRampsPerFrame);
  auto handle = peltra::PeltraClientHandle::create(config);
  if (!handle.ok() || !(*handle)->start(handover).ok()) {
    std::fprintf(stderr, "cannot start the client\n");
    std::exit(1);
  }
  ClientResult r;
  const double cpu0 = process_cpu();
  SendResult sent;
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    std::thread inner = start_sender(speed, sensor_seconds, sent);
    inner.join();
    sending = false;
  });
  HalvexFrameWrapper frame;
  auto until = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < until) {
    if (!sending && until == std::chrono::steady_clock::time_point::max())
      until = std::chrono::steady_clock::now() + 300ms;
    while ((*handle)->try_update_latest(frame)) {
      ++r.frames_taken;
      if (!handover.queued()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  sender.join();
  const double cpu = process_cpu() - cpu0;
  const auto drops = (*handle)->client().receiver_drops();
  r.frames_replaced = (*handle)->frame_reader()->frames_dropped();
  if (const auto queue = (*handle)->frame_reader()->queue_counts()) r.frames_replaced = queue->overflowed;
  (*handle)->stop();
  r.frames_sent = sent.stats.frames;
  r.sequence_drops = drops ? drops->dsp_dropped + drops->heartbeat_dropped : 0;
  r.backpressure = drops ? drops->backpressure_dropped : 0;
  r.client_cpu = cpu - sent.cpu;
  r.sensor_seconds = static_cast<double>(sent.stats.ramps) * 16384e-9;
  r.achieved_speed = r.sensor_seconds / sent.stats.elapsed_s;
  r.loss_free = r.sequence_drops == 0 && r.backpressure == 0 && r.frames_taken + r.frames_replaced == r.frames_sent;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (argc > 2) g_channel_capacity = static_cast<std::size_t>(std::atol(argv[2]));
  if (seconds <= 0 || g_channel_capacity < 1) {
    std::fprintf(stderr, "usage: peltra_client_bench [seconds [channel_capacity]]\n");
    return 2;
  }
  if (std::getenv("HALVEX_LOG") == nullptr) setenv("HALVEX_LOG", "error", 1);
  log::init();

  std::printf("== real time: %.0f s of sensor data at 1x, caller polling every 10 ms, channel capacity %zu\n", seconds,
              g_channel_capacity);
  const BareResult bare = run_bare(1.0, seconds);
  const ClientResult client = run_client(1.0, seconds);
  const ClientResult queued = run_client(1.0, seconds, peltra::FrameHandover::queue());
  const double bare_cpu_per_s = bare.cpu / seconds;
  const double client_cpu_per_s = client.client_cpu / client.sensor_seconds;
  std::printf("bare recvmmsg receiver : %llu datagrams, CPU %.2f%% of one core per second of sensor data\n",
              static_cast<unsigned long long>(bare.datagrams), 100 * bare_cpu_per_s);
  std::printf(
      "client                 : %llu/%llu frames delivered (%llu replaced before taken), %llu sequence "
      "drops, %llu backpressure drops\n",
      static_cast<unsigned long long>(client.frames_taken), static_cast<unsigned long long>(client.frames_sent),
      static_cast<unsigned long long>(client.frames_replaced), static_cast<unsigned long long>(client.sequence_drops),
      static_cast<unsigned long long>(client.backpressure));
  std::printf(
      "client CPU             : %.2f%% of one core per second of sensor data (target <= 10%%); "
      "%.2fx the bare receiver (target <= 1.2x)\n",
      100 * client_cpu_per_s, bare_cpu_per_s > 0 ? client_cpu_per_s / bare_cpu_per_s : 0.0);
  const double queued_cpu_per_s = queued.client_cpu / queued.sensor_seconds;
  std::printf(
      "client, frame queue    : %llu/%llu frames delivered (%llu dropped by a full queue), %llu sequence "
      "drops, %llu backpressure drops\n",
      static_cast<unsigned long long>(queued.frames_taken), static_cast<unsigned long long>(queued.frames_sent),
      static_cast<unsigned long long>(queued.frames_replaced), static_cast<unsigned long long>(queued.sequence_drops),
      static_cast<unsigned long long>(queued.backpressure));
  std::printf(
      "client CPU, frame queue: %.2f%% of one core per second of sensor data; %.3fx the latest-frame slot's "
      "(target <= 1.05x)\n",
      100 * queued_cpu_per_s, client_cpu_per_s > 0 ? queued_cpu_per_s / client_cpu_per_s : 0.0);

  std::printf("\n== highest loss-free speed factor (%.0f s of sensor data per step)\n", std::min(seconds, 4.0));
  const double step_seconds = std::min(seconds, 4.0);
  double best_client = 0, best_bare = 0;
  for (const double speed : {1.0, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0, 12.0, 16.0, 20.0}) {
    const BareResult bare_step = run_bare(speed, step_seconds);
    const bool bare_ok = bare_step.datagrams > 0;
    const ClientResult r = run_client(speed, step_seconds);
    std::printf(
        "  %5.1fx (sent at %4.1fx / %4.1fx): bare %s, client %s (%llu seq drops, %llu backpressure, "
        "%llu/%llu frames)\n",
        speed, bare_step.achieved_speed, r.achieved_speed, bare_ok ? "loss-free" : "lossy",
        r.loss_free ? "loss-free" : "lossy", static_cast<unsigned long long>(r.sequence_drops),
        static_cast<unsigned long long>(r.backpressure),
        static_cast<unsigned long long>(r.frames_taken + r.frames_replaced),
        static_cast<unsigned long long>(r.frames_sent));
    if (bare_ok) best_bare = std::max(best_bare, bare_step.achieved_speed);
    if (r.loss_free) best_client = std::max(best_client, r.achieved_speed);
    if (!bare_ok && !r.loss_free) break;
  }
  std::printf(
      "highest loss-free speed actually achieved: client %.1fx (target >= 10x), bare receiver %.1fx; "
      "ratio %.2f (target >= 0.9)\n",
      best_client, best_bare, best_bare > 0 ? best_client / best_bare : 0.0);
  return 0;
}
