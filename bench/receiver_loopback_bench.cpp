// The sensor receiver on the loopback of a private network namespace (run it
// with scripts/netns.sh), fed by a paced sender that imitates the sensor (400
// DSP datagrams then one heartbeat per frame) at increasing multiples of the
// sensor's rate of one DSP datagram every 16,384 ns. A consumer task drains
// the channel as the pipeline would.
//
// In the same run, a bare receiver (one thread, blocking recvmmsg, no
// parsing) takes the same streams; the loopback's own limit shows in it, so
// the receiver is judged against it: highest loss-free rate (>= 0.9x) and
// CPU time per second of sensor data at 1x (<= 1.5x).
//
//   scripts/netns.sh build/bench/receiver_loopback_bench [seconds-per-step]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback_stream.h"
#include "peltra/contract/packet.h"
#include "peltra/receiver/peltra_receiver.h"
#include "runtime/runtime.h"
#include "udp/datagram_batch.h"
#include "udp/udp_receiver.h"

namespace {

using namespace halvex;
using namespace halvex::peltra;
using namespace loopback_stream;
using namespace std::chrono_literals;

// The receiver under test, with a consumer task draining its channel.
StepResult run_receiver(Runtime& runtime, double rate, double seconds) {
  const std::uint16_t port = g_port++;
  auto consumed = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto checksum = std::make_shared<std::atomic<std::uint64_t>>(0);  // keeps the reads
  std::optional<RunningReceiver> running;
  running.emplace(runtime, port, [consumed, checksum](const ReceiverBatch& batch) {
    std::uint64_t sum = 0;
    for (const auto& m : batch) {
      if (const auto* d = std::get_if<DspMessage>(&m)) {
        sum += d->ramp_count;
        consumed->fetch_add(1, std::memory_order_relaxed);
      }
    }
    checksum->fetch_add(sum, std::memory_order_relaxed);
  });
  std::this_thread::sleep_for(50ms);

  const Usage before = usage(RUSAGE_SELF);
  const SentStream sent = send_stream(port, rate, seconds);
  // Every DSP datagram and every heartbeat's embedded message reach the consumer.
  const std::uint64_t expected = sent.dsp + sent.heartbeats;
  wait_for_quiet([&] { return consumed->load(); }, expected);
  const Usage after = usage(RUSAGE_SELF);
  const auto report = running->receiver().generate_drops_report();
  const bool counted_loss = report.dsp_dropped + report.heartbeat_dropped + report.backpressure_dropped > 0;
  // In datagrams: each heartbeat brought one embedded message along.
  const std::uint64_t consumed_messages = consumed->load();
  if (consumed_messages != expected || counted_loss) {
    fmt::print("    receiver lost: consumed {} of {} messages; UDP drops {} DSP, {} heartbeat; backpressure {}\n",
               consumed_messages, expected, report.dsp_dropped, report.heartbeat_dropped, report.backpressure_dropped);
  }
  const std::uint64_t delivered =
      consumed_messages == expected ? sent.datagrams : consumed_messages - std::min(consumed_messages, sent.heartbeats);
  running.reset();
  return finish_step(rate, sent, delivered, counted_loss, after - before);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("HALVEX_IN_NETNS") == nullptr) {
    std::fprintf(stderr, "run inside the private network namespace: scripts/netns.sh %s\n", argv[0]);
    return 2;
  }
  // Arguments: [seconds per step] [--1x: only the CPU comparison at the sensor's rate]
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const bool only_1x = argc > 2 && std::string(argv[2]) == "--1x";
  Runtime runtime;  // one worker per core, as the client runs it

  // CPU per second of sensor data at the sensor's own rate.
  const double cpu_seconds_1x = 2.0;
  const StepResult rx1 = run_receiver(runtime, kSensorRate, cpu_seconds_1x);
  const StepResult bare1 = run_bare(kSensorRate, cpu_seconds_1x);
  // The same on a runtime of one worker, where the consumer shares the
  // receive task's thread.
  StepResult rx1_single;
  {
    Runtime single(1);
    rx1_single = run_receiver(single, kSensorRate, cpu_seconds_1x);
  }
  fmt::print("At 1x ({:.0f} DSP datagrams/s, {} s):\n", kSensorRate, cpu_seconds_1x);
  print_step("receiver", 1, rx1);
  print_step("rx 1 wkr", 1, rx1_single);
  print_step("bare", 1, bare1);
  if (only_1x) return 0;

  const double multiples[] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 25, 30};
  // A series ends after two steps that lost datagrams, or once the sender
  // (and so the loopback) stops keeping up with the rate asked of it.
  struct Series {
    const char* name;
    std::function<StepResult(double)> run;
    double best = 0;  // highest loss-free rate reached
    int losses = 0;
    int saturated = 0;
    bool done() const { return losses >= 2 || saturated >= 2; }
  };
  Runtime single_worker(1);
  Series series[] = {
      {"receiver", [&](double rate) { return run_receiver(runtime, rate, seconds); }},
      {"bare", [&](double rate) { return run_bare(rate, seconds); }},
      {"rx 1 wkr", [&](double rate) { return run_receiver(single_worker, rate, seconds); }},
  };
  fmt::print("Increasing rates ({} s per step, a step that loses is tried twice):\n", seconds);
  for (double m : multiples) {
    for (Series& s : series) {
      if (s.done()) continue;
      StepResult r = s.run(m * kSensorRate);
      if (!r.lossless) r = s.run(m * kSensorRate);
      print_step(s.name, m, r);
      if (r.lossless)
        s.best = std::max(s.best, r.achieved_rate);
      else
        ++s.losses;
      if (r.achieved_rate < 0.8 * r.offered_rate) ++s.saturated;
    }
    if (std::all_of(std::begin(series), std::end(series), [](const Series& s) { return s.done(); })) break;
  }
  const double best_rx = series[0].best, best_bare = series[1].best, best_single = series[2].best;

  fmt::print("\nHighest loss-free rate: receiver {:.0f}/s = {:.1f}x sensor; bare recvmmsg {:.0f}/s = {:.1f}x sensor\n",
             best_rx, best_rx / kSensorRate, best_bare, best_bare / kSensorRate);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print(
      "Throughput ratio receiver / bare: {:.2f} (target >= 0.9); on a one-worker runtime {:.0f}/s, ratio {:.2f}\n",
      ratio(best_rx, best_bare), best_single, ratio(best_single, best_bare));
  fmt::print("CPU per second of sensor data at 1x: receiver {:.4f} s, bare {:.4f} s, ratio {:.2f} (target <= 1.5)\n",
             rx1.cpu_per_second, bare1.cpu_per_second, ratio(rx1.cpu_per_second, bare1.cpu_per_second));
  fmt::print("  on a one-worker runtime: receiver {:.4f} s, ratio {:.2f}\n", rx1_single.cpu_per_second,
             ratio(rx1_single.cpu_per_second, bare1.cpu_per_second));
  return 0;
}
