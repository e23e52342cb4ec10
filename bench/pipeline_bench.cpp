// Pipeline throughput and the latest-frame hand-over.
//
// Throughput: the sensor simulator's demo scene (a corridor with moving
// balls, a few false detections) through the bridge, the spatial filter, the
// elevation interpolator and the frame assembler, each stage alone on the
// previous stage's recorded output and all of them together, against the
// sensor's real-time rate of 61,035 DSP messages per second.
//
// Frame take: taking a 100,000-point frame from the latest-frame slot,
// against a memcpy of the same number of point bytes.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/pipeline_stream.h"

namespace {

using namespace halvex;
using namespace halvex::peltra;
using namespace halvex::peltra::bench;

void report(benchmark::State& state, const Stream& s) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.dsp_messages));
  state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations() * s.points),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WholePipeline(benchmark::State& state) {
  const Stream& s = stream();
  WholePipeline whole;
  PointsPipeline& pipeline = whole.pipeline;
  FrameReader& reader = whole.reader;
  HalvexFrameWrapper frame;
  for (auto _ : state) {
    for (const ReceiverBatch& b : s.sink.batches) {
      for (const ReceiverMessage& m : b) pipeline.process_message(m);
    }
    benchmark::DoNotOptimize(reader.try_update_latest(frame));
  }
  report(state, s);
}
BENCHMARK(BM_WholePipeline)->Unit(benchmark::kMillisecond);

void BM_Bridge(benchmark::State& state) {
  const Stream& s = stream();
  PeltraBridge bridge = make_bridge(s.ramps_per_frame);
  MessageList out;
  for (auto _ : state) {
    for (const ReceiverBatch& b : s.sink.batches) {
      for (const ReceiverMessage& m : b) {
        out.clear();
        std::visit([&](const auto& message) { bridge.process(message, out); }, m);
        benchmark::DoNotOptimize(out.size());
      }
    }
  }
  report(state, s);
}
BENCHMARK(BM_Bridge)->Unit(benchmark::kMillisecond);

void BM_SpatialFilter(benchmark::State& state) {
  const Stream& s = stream();
  SpatialOutlierFilter filter(SpatialOutlierConfig{});
  for (auto _ : state) {
    for (const PipelineMessage& m : s.bridged) benchmark::DoNotOptimize(filter.process(m).size());
  }
  report(state, s);
}
BENCHMARK(BM_SpatialFilter)->Unit(benchmark::kMillisecond);

void BM_Interpolator(benchmark::State& state) {
  const Stream& s = stream();
  ElevationInterpolator interpolator =
      ElevationInterpolator::create(ElevationInterpConfig{5.0f, 0.25f, kMissingRows}).value();
  for (auto _ : state) {
    for (const PipelineMessage& m : s.filtered) benchmark::DoNotOptimize(interpolator.process(m).size());
  }
  report(state, s);
}
BENCHMARK(BM_Interpolator)->Unit(benchmark::kMillisecond);

void BM_FrameAssembler(benchmark::State& state) {
  const Stream& s = stream();
  auto [assembler, reader] = FrameAssembler::create(true);
  HalvexFrameWrapper frame;
  for (auto _ : state) {
    for (const PipelineMessage& m : s.interpolated) assembler.process(m);
    benchmark::DoNotOptimize(reader.try_update_latest(frame));
  }
  report(state, s);
}
BENCHMARK(BM_FrameAssembler)->Unit(benchmark::kMillisecond);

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
  auto slot = std::make_shared<SwappingFrameSlot>();
  FrameReader slot_reader(slot);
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
    benchmark::DoNotOptimize(dest.data());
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

  const Stream& s = stream();
  // Rates from CPU time: the work of one core, whatever else the machine runs.
  if (const auto* whole = reporter.find("BM_WholePipeline")) {
    const double cpu_ms = whole->GetAdjustedCPUTime();
    const double rate = static_cast<double>(s.dsp_messages) / (cpu_ms * 1e-3);
    fmt::print(
        "pipeline: {} DSP messages ({} frames, {} points) in {:.2f} ms CPU ({:.2f} ms wall) -> {:.0f} DSP "
        "messages/s = {:.1f}x the sensor's real-time rate of {:.0f}/s (target >= 60x)\n",
        s.dsp_messages, kStreamFrames, s.points, cpu_ms, whole->GetAdjustedRealTime(), rate,
        rate / kSensorMessagesPerSecond, kSensorMessagesPerSecond);
    for (const char* stage : {"BM_Bridge", "BM_SpatialFilter", "BM_Interpolator", "BM_FrameAssembler"}) {
      if (const auto* r = reporter.find(stage)) {
        fmt::print("  {:<18} {:6.1f} ns per point\n", stage + 3,
                   r->GetAdjustedCPUTime() * 1e6 / static_cast<double>(s.points));
      }
    }
    fmt::print("  {:<18} {:6.1f} ns per point\n", "whole pipeline", cpu_ms * 1e6 / static_cast<double>(s.points));
  }
  const auto* take = reporter.find("BM_TakeFrameFromSlot");
  const auto* copy = reporter.find("BM_MemcpyFramePoints");
  if (take && copy) {
    const double ratio = copy->GetAdjustedCPUTime() / take->GetAdjustedCPUTime();
    fmt::print(
        "frame take ({} points): {:.0f} ns, memcpy of the same bytes: {:.0f} ns (CPU) -> {:.1f}x memcpy "
        "speed (target >= 0.5x)\n",
        kFramePoints, take->GetAdjustedCPUTime(), copy->GetAdjustedCPUTime(), ratio);
  }
  return 0;
}
