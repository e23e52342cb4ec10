// Throughput of the points client's per-datagram work: decoding a PointGroup,
// the single-point noise filter, and frame assembly with publishing, compared
// with the rate a 250,000 points-per-second stream needs (7,813 groups/s).
// A memcpy of the same datagrams is measured alongside as a floor.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "points/copying_frame_slot.h"
#include "points/passthrough.h"
#include "points/point_group_assembler.h"
#include "points/spn.h"
#include "sim/point_group_encoder.h"
#include "sim/point_simulator.h"

namespace {

using namespace halvex;
using namespace halvex::points;
using namespace halvex::sim;

constexpr double kRequiredGroupsPerSecond = 7813.0;  // 250,000 points/s in groups of 32, rounded up

// Four frames of the simulated scene with some noise, encoded once.
const std::vector<std::vector<std::uint8_t>>& datagrams() {
  static const auto all = [] {
    PointSimulatorConfig scene;
    scene.noise = 0.01;
    PointGroupGenerator generator(scene);
    std::vector<std::vector<std::uint8_t>> out;
    PointGroupWrapper group;
    for (std::uint32_t i = 0; i < 4 * generator.groups_per_frame(); ++i) {
      generator.next(group);
      out.emplace_back();
      if (!encode_point_group(group, out.back())) std::abort();
    }
    return out;
  }();
  return all;
}

void set_counters(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void BM_DecodeOnly(benchmark::State& state) {
  const auto& input = datagrams();
  PointGroupWrapper group;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!group.update_from_buffer(input[i])) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(group);
    if (++i == input.size()) i = 0;
  }
  set_counters(state);
}

void BM_DecodeFilterAssemble(benchmark::State& state) {
  const auto& input = datagrams();
  const bool use_spn = state.range(0) != 0;
  SinglePointNoiseFilter spn;
  PassThroughProcessor pass;
  PointGroupHandler& handler = use_spn ? static_cast<PointGroupHandler&>(spn) : pass;
  CopyingFrameSlot slot;
  GroupCounters counters;
  PointGroupAssembler assembler(handler, slot, counters, {.filter_points = true, .use_msg_stamps = false});
  HalvexFrameWrapper taken;
  std::size_t i = 0;
  for (auto _ : state) {
    assembler.on_datagram(input[i]);
    if (++i == input.size()) {
      i = 0;
      slot.try_update_latest(taken);  // a reader taking frames as they come
    }
  }
  if (counters.processed.load() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("groups lost");
  set_counters(state);
}

void BM_MemcpyDatagram(benchmark::State& state) {
  const auto& input = datagrams();
  std::vector<std::uint8_t> buffer(65507);
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), input[i].data(), input[i].size());
    benchmark::ClobberMemory();
    if (++i == input.size()) i = 0;
  }
  set_counters(state);
}

BENCHMARK(BM_MemcpyDatagram);
BENCHMARK(BM_DecodeOnly);
BENCHMARK(BM_DecodeFilterAssemble)->Arg(1)->ArgName("spn");
BENCHMARK(BM_DecodeFilterAssemble)->Arg(0)->ArgName("spn");

// Prints the table as usual and remembers each run's rate for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      if (run.real_accumulated_time > 0) {
        wall_rates[run.benchmark_name()] = static_cast<double>(run.iterations) / run.real_accumulated_time;
      }
    }
  }
  std::map<std::string, double> rates;       // per second of CPU time
  std::map<std::string, double> wall_rates;  // per second of wall-clock time
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nGroups per second of CPU time, against the 7,813 groups/s of 250,000 points/s (target: 20x)\n");
  const double floor = reporter.rates["BM_MemcpyDatagram"];
  for (const auto& [name, rate] : reporter.rates) {
    if (rate <= 0) continue;
    std::printf("%-32s %12.0f groups/s  %8.1fx required", name.c_str(), rate, rate / kRequiredGroupsPerSecond);
    if (floor > 0) std::printf("  (%.3f of memcpy)", rate / floor);
    std::printf("  wall clock: %.1fx", reporter.wall_rates[name] / kRequiredGroupsPerSecond);
    std::printf("%s\n", name.find("Assemble/spn:1") != std::string::npos
                            ? (rate / kRequiredGroupsPerSecond >= 20.0 ? "  [target met]" : "  [BELOW TARGET]")
                            : "");
  }
  benchmark::Shutdown();
  return 0;
}
