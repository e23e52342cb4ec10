// Replay pacing over a long capture at 1x: how far behind its absolute
// schedule each datagram leaves (largest and mean) and how far the whole
// replay drifts, against a bare loop that only sleeps to the same schedule
// in the same run. Sends to a group on the loopback of a private network
// namespace.
//
//   scripts/netns.sh build/bench/replay_pacing_bench [seconds] [datagrams per second]
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "capture/capture_writer.h"
#include "capture/replay.h"

namespace {

// Reads the same clock the baseline sleeps on, so due times and wake times are directly
// comparable.
std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvex::capture;
  if (std::getenv("HALVEX_IN_NETNS") == nullptr) {
    std::fprintf(stderr, "run inside the private network namespace: scripts/netns.sh %s\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double rate = argc > 2 ? std::atof(argv[2]) : 2000.0;
  // Truncated to whole nanoseconds; the defaults give 500,000 ns and 120,000 datagrams.
  const auto interval = static_cast<std::int64_t>(1e9 / rate);
  const auto count = static_cast<std::uint64_t>(seconds * rate);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("halvex-pacing-{}", getpid());
  std::filesystem::create_directories(dir);

  // Builds a synthetic capture of zero-filled 160-byte payloads stamped exactly one interval
  // apart, so a 1x replay should span (count − 1) × interval.
  CaptureConfig config;
  config.output_path = dir / "pacing.pcap";
  auto writer = CaptureWriter::create(config, nullptr);
  if (!writer.ok()) return 1;
  std::array<std::uint8_t, 160> payload{};
  const auto start = std::chrono::system_clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    (void)writer->write(payload, payload.size(), {0x7f000001, 5000}, {0xEFFF0A01, 47090},
                        start + std::chrono::nanoseconds(static_cast<std::int64_t>(i) * interval),
                        CaptureWriter::Clock::now());
    // Flushes every 256 datagrams rather than once per write.
    if (i % 256 == 255) (void)writer->flush();
  }
  (void)writer->finish();

  // Baseline: sleeping to the same absolute schedule, sending nothing.
  prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0);
  std::int64_t base_max = 0;
  double base_sum = 0;
  const std::int64_t t0 = monotonic_ns();
  for (std::uint64_t i = 0; i < count; ++i) {
    // Deadlines are absolute from t0, so a late wake-up does not push later deadlines back; late
    // measures how far past due the thread woke.
    const std::int64_t due = t0 + static_cast<std::int64_t>(i) * interval;
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const std::int64_t late = monotonic_ns() - due;
    base_max = std::max(base_max, late);
    base_sum += static_cast<double>(late);
  }
  const double base_elapsed = static_cast<double>(monotonic_ns() - t0) / 1e9;

  ReplayOptions options;
  options.destination = "239.255.10.1:47090";
  auto stats = replay(config.output_path, options);
  // The capture directory is removed whether or not replay succeeded.
  std::filesystem::remove_all(dir);
  if (!stats.ok()) {
    fmt::print(stderr, "replay: {}\n", stats.error().chain());
    return 1;
  }
  // The first datagram is due at zero, hence count − 1 intervals, e.g. 119,999 × 500,000 ns =
  // 59.9995 s. Drift is elapsed time minus this span.
  const double capture_s = static_cast<double>(count - 1) * static_cast<double>(interval) / 1e9;
  fmt::print("{} datagrams over {:.1f} s at 1x ({:.0f}/s); machine shared with other builds\n", count, capture_s, rate);
  fmt::print("  replay:      lateness mean {:8.1f} us, max {:8.1f} us; elapsed {:.4f} s, drift {:+.3f} ms\n",
             stats->mean_late_ns / 1e3, static_cast<double>(stats->max_late_ns) / 1e3, stats->elapsed_s,
             (stats->elapsed_s - capture_s) * 1e3);
  fmt::print("  sleep only:  lateness mean {:8.1f} us, max {:8.1f} us; elapsed {:.4f} s, drift {:+.3f} ms\n",
             base_sum / static_cast<double>(count) / 1e3, static_cast<double>(base_max) / 1e3, base_elapsed,
             (base_elapsed - capture_s) * 1e3);
  // The baseline mean is clamped to at least 1 ns, so a zero mean cannot divide by zero.
  fmt::print("  mean lateness replay / sleep only = {:.2f}\n",
             (stats->mean_late_ns) / std::max(1.0, base_sum / static_cast<double>(count)));
  return 0;
}
