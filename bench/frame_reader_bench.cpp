// The C frame reader on a 100,000-point frame: reading the points into a
// caller's HalvexPoint array, against a memcpy of the same points (as
// HalvexPoint records) measured in the same run. Target: at most ~2x memcpy.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "halvex/frame_reader.h"
#include "sim/test_frame.h"

namespace {

// Encoded once on first use and shared by all benchmarks, so building and serializing the frame
// stay outside the timings.
const std::vector<std::uint8_t>& encoded_100k() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    (void)halvex::sim::make_test_frame({.elevations = 100, .azimuths = 1000, .drop_center = true})
        .value()
        .serialize_to_vector(out);
    return out;
  }();
  return bytes;
}

// Calls the reader twice: first with no output array and capacity 0 to learn the point count, then
// with an array of that size to fill it.
std::vector<HalvexPoint> read_all() {
  const auto& bytes = encoded_100k();
  std::size_t count = 0;
  (void)halvex_frame_read_points(bytes.data(), bytes.size(), nullptr, 0, &count);
  std::vector<HalvexPoint> points(count);
  (void)halvex_frame_read_points(bytes.data(), bytes.size(), points.data(), points.size(), &count);
  return points;
}

void BM_MemcpyPoints(benchmark::State& state) {
  // The memcpy source is a really decoded frame, so both benchmarks move the same number of
  // HalvexPoint records.
  const std::vector<HalvexPoint> source = read_all();
  std::vector<HalvexPoint> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size() * sizeof(HalvexPoint));
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  // Items processed are points, which gives points per second for the two benchmarks that main
  // compares.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_MemcpyPoints);

// A C consumer reuses one point array for every frame.
void BM_ReadPoints(benchmark::State& state) {
  const auto& bytes = encoded_100k();
  // Sized once, outside the timed loop, so only the reading is measured.
  std::vector<HalvexPoint> points(read_all().size());
  for (auto _ : state) {
    std::size_t count = 0;
    const std::int32_t code =
        halvex_frame_read_points(bytes.data(), bytes.size(), points.data(), points.size(), &count);
    benchmark::DoNotOptimize(code);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_ReadPoints);

// Header and count only: independent of the number of points.
void BM_ReadInfo(benchmark::State& state) {
  const auto& bytes = encoded_100k();
  HalvexFrameInfo info;
  for (auto _ : state) {
    // No item count is set here, and main does not use this benchmark's times.
    const std::int32_t code = halvex_frame_read_info(bytes.data(), bytes.size(), &info);
    benchmark::DoNotOptimize(code);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadInfo);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Times are per iteration and keyed by name; when a name runs more than once, the last run
      // is kept.
      cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      real_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu_;
  std::map<std::string, double> real_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // operator[] yields 0 for a benchmark that did not run, which the check below treats as missing.
  const double memcpy_cpu = collector.cpu_["BM_MemcpyPoints"];
  const double read_cpu = collector.cpu_["BM_ReadPoints"];
  if (memcpy_cpu > 0 && read_cpu > 0) {
    // For example, memcpy at 40 µs and reading at 70 µs print 1.75x, inside the ~2x target.
    std::printf(
        "\n100,000 points (%zu bytes encoded): reading costs %.2fx a memcpy of the points (cpu time), "
        "%.2fx (wall time); target <= ~2x\n",
        encoded_100k().size(), read_cpu / memcpy_cpu,
        collector.real_["BM_ReadPoints"] / collector.real_["BM_MemcpyPoints"]);
  }
  benchmark::Shutdown();
  return 0;
}
