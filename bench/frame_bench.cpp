// Frame encode/decode throughput on a 100,000-point frame, against a
// memcpy of the same number of bytes measured in the same run.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sim/test_frame.h"

namespace {

using halvex::HalvexFrameWrapper;

// Built once on the first call and shared by every benchmark, so building the frame never enters a
// timing; the grid is 100 elevations by 1,000 azimuths.
const HalvexFrameWrapper& frame_100k() {
  static const HalvexFrameWrapper frame = [] {
    auto f = halvex::sim::make_test_frame({.elevations = 100, .azimuths = 1000, .drop_center = true});
    return std::move(f).value();
  }();
  return frame;
}

// The encoded bytes are likewise produced once from that same frame, and they serve as both the
// memcpy source and the decode input.
const std::vector<std::uint8_t>& encoded_100k() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    (void)frame_100k().serialize_to_vector(out);
    return out;
  }();
  return bytes;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& source = encoded_100k();
  // The target is allocated before the loop so only the copy is timed; DoNotOptimize and
  // ClobberMemory below keep the compiler from dropping it.
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  // Bytes processed are iterations times the encoded size, which the library reports as a
  // bytes-per-second column.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Memcpy);

void BM_Serialize(benchmark::State& state) {
  const HalvexFrameWrapper& frame = frame_100k();
  // Sized once from serialized_size, so each iteration serializes into existing storage without
  // allocating.
  std::vector<std::uint8_t> buffer(frame.serialized_size());
  for (auto _ : state) {
    auto written = frame.serialize_to_buffer(buffer);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_Serialize);

// A consumer keeps one record and decodes every frame into it.
void BM_Decode(benchmark::State& state) {
  const auto& bytes = encoded_100k();
  HalvexFrameWrapper record;
  for (auto _ : state) {
    auto status = record.update_from_buffer(bytes);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode);

// Decoding into a new record each time: includes allocating the points.
void BM_DecodeFreshRecord(benchmark::State& state) {
  const auto& bytes = encoded_100k();
  for (auto _ : state) {
    // Constructed inside the loop, so its construction, point allocation and destruction are all
    // timed.
    HalvexFrameWrapper record;
    auto status = record.update_from_buffer(bytes);
    benchmark::DoNotOptimize(status);
    // Keeps the decoded points observable so the decode is not optimized away.
    benchmark::DoNotOptimize(record.points.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeFreshRecord);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Later runs with the same name, such as repetitions, overwrite earlier ones; the times are
      // per iteration.
      real_[run.benchmark_name()] = run.GetAdjustedRealTime();
      cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that did not run, for instance one excluded by a filter; main skips
  // the ratios for zeros.
  static double find(const std::map<std::string, double>& times, const std::string& name) {
    auto it = times.find(name);
    return it == times.end() ? 0 : it->second;
  }
  double real(const std::string& name) const { return find(real_, name); }
  double cpu(const std::string& name) const { return find(cpu_, name); }

 private:
  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // Ratios of throughput (memcpy time / operation time) on CPU time, which a
  // machine shared with other work disturbs less, and on wall time.
  std::printf("\n100,000-point frame, %zu bytes encoded; target >= 0.5x memcpy for serialize and decode\n",
              encoded_100k().size());
  // Each ratio is memcpy time over operation time: memcpy at 10 µs and serialize at 20 µs give
  // 0.50x, which just meets the target.
  for (const char* name : {"BM_Serialize", "BM_Decode", "BM_DecodeFreshRecord"}) {
    const double cpu = collector.cpu(name);
    const double real = collector.real(name);
    if (cpu > 0 && real > 0) {
      std::printf("%-22s vs memcpy: %.2fx (cpu time), %.2fx (wall time)\n", name, collector.cpu("BM_Memcpy") / cpu,
                  collector.real("BM_Memcpy") / real);
    }
  }
  benchmark::Shutdown();
  return 0;
}
