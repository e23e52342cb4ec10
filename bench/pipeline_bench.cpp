// Pipeline throughput and the latest-frame hand-over.
//
// Frame take: taking a 100,000-point frame from the latest-frame slot,
// against a memcpy of the same number of point bytes.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "peltra/pipeline/frame_assembler.h"

namespace {

using halvex::HalvexFrameWrapper;
using halvex::PointDataWrapper;

constexpr std::size_t kFramePoints = 100'000;

HalvexFrameWrapper big_frame() {
  HalvexFrameWrapper f;
  f.points.resize(kFramePoints);
  for (std::size_t i = 0; i < kFramePoints; ++i) f.points[i].x = static_cast<float>(i);
  return f;
}

// One publish and one take per iteration, the frames circulating between the
// assembler's side, the slot and the caller's target as the real ones do.
void BM_TakeFrameFromSlot(benchmark::State& state) {
  auto slot = std::make_shared<halvex::peltra::LatestFrameSlot>();
  halvex::peltra::FrameReader slot_reader(slot);
  HalvexFrameWrapper building = big_frame();
  HalvexFrameWrapper target = big_frame();
  for (auto _ : state) {
    {
      std::lock_guard lock(slot->mutex);
      std::swap(slot->frame, building);
      slot->has_frame = true;
      slot->published.fetch_add(1);
    }
    const bool taken = slot_reader.try_update_latest(target);
    benchmark::DoNotOptimize(taken);
    benchmark::DoNotOptimize(target.points.data());
  }
}
BENCHMARK(BM_TakeFrameFromSlot);

void BM_MemcpyFramePoints(benchmark::State& state) {
  const HalvexFrameWrapper source = big_frame();
  std::vector<PointDataWrapper> dest(kFramePoints);
  for (auto _ : state) {
    std::memcpy(dest.data(), source.points.data(), kFramePoints * sizeof(PointDataWrapper));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFramePoints * sizeof(PointDataWrapper)));
}
BENCHMARK(BM_MemcpyFramePoints);

// Remembers every run so that ratios can be printed at the end.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) runs_[r.benchmark_name()] = r;
    ConsoleReporter::ReportRuns(runs);
  }
  const Run* find(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto* take = reporter.find("BM_TakeFrameFromSlot");
  const auto* copy = reporter.find("BM_MemcpyFramePoints");
  if (take && copy) {
    const double ratio = copy->GetAdjustedRealTime() / take->GetAdjustedRealTime();
    fmt::print("frame take ({} points): {:.0f} ns, memcpy of the same bytes: {:.0f} ns -> {:.1f}x memcpy speed "
               "(target >= 0.5x)\n",
               kFramePoints, take->GetAdjustedRealTime(), copy->GetAdjustedRealTime(), ratio);
  }
  return 0;
}
