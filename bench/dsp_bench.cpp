// Peak-to-point throughput: process_peak_pair alone and the bridge on a
// realistic sensor stream. Reports pairs per second, ns per point and the
// multiple of the sensor's real-time rate (30,518 ramp pairs per second:
// one up/down pair every 2 x 16.384 us). The baseline is a plain copy of
// the same messages, measured in the same run, and the floor is the bare
// scalar logf/expf work of the peak interpolation. The pair computation runs
// on this CPU's best path and, for comparison, on the scalar reference path.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "peltra/dsp/point_generation.h"
#include "peltra/pipeline/bridge.h"
#include "sim/peak_synthesis.h"

namespace {

using namespace halvex::peltra;
using namespace halvex::sim;
using halvex::Result;

constexpr double kRealTimePairsPerSecond = 30518.0;
constexpr std::uint16_t kRampsPerFrame = 6104;  // 10 frames per second
constexpr int kFrames = 4;

// A scan: azimuth sweeps across the frame, every channel sees a target at
// 1..150 m moving at -20..20 m/s; a few percent are empty returns.
struct Stream {
  std::vector<DspMessagePair> pairs;
  std::vector<std::variant<HealthMessage, DspMessage>> messages;  // heartbeats and ramps, in order
};

Stream make_stream() {
  Stream s;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> range(1.0, 150.0), velocity(-20.0, 20.0), magnitude(2e3, 5e6);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int frame = 0; frame < kFrames; ++frame) {
    HealthMessage hb;
    hb.frame_count = static_cast<std::uint64_t>(frame);
    hb.ramps = kRampsPerFrame;
    hb.dsp.mirror_dir = static_cast<std::uint8_t>(frame % 2);
    s.messages.emplace_back(hb);
    for (std::uint16_t r = 0; r + 1 < kRampsPerFrame; r += 2) {
      SyntheticRampPair pair;
      pair.ramp_count = r;
      pair.switch_setting = static_cast<std::uint8_t>((r / 2) % 16);
      pair.beamsteer = static_cast<std::int16_t>(-15000 + 30000 * r / kRampsPerFrame);
      pair.mirror_dir = hb.dsp.mirror_dir;
      pair.timestamp.set_count(1'700'000'000'000'000'000ull + 16384ull * (frame * kRampsPerFrame + r));
      for (auto& t : pair.targets) {
        if (percent(rng) < 5) continue;
        t = SyntheticTarget{range(rng), velocity(rng), magnitude(rng), 768};
      }
      const DspMessagePair msgs = synthesize_ramp_pair(pair);
      s.pairs.push_back(msgs);
      s.messages.emplace_back(msgs.up);
      s.messages.emplace_back(msgs.down);
    }
  }
  return s;
}

const Stream& stream() {
  static const Stream s = make_stream();
  return s;
}

DspParams realistic_params() {
  CoefficientTable forward{}, reverse{};
  for (std::size_t k = 0; k < forward.size(); ++k) {
    forward[k] = {0.5f, 0.01f, -0.001f};
    reverse[k] = {-0.5f, -0.01f, 0.001f};
  }
  DspConfig config;
  config.pfa = 1e-4f;
  PointBounds bounds;
  bounds.range_min = 0.5f;
  bounds.range_max = 200.0f;
  Result<DspParams> params = DspConfig::resolve_into_params(
      config, VelocityCorrection::from_tables(forward, reverse, 1.0f), unit_reflectance_scale(), bounds);
  return std::move(params).value();
}

void set_rates(benchmark::State& state, std::size_t pairs_per_iteration) {
  const double pairs = static_cast<double>(state.iterations()) * static_cast<double>(pairs_per_iteration);
  state.counters["pairs"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
}

// Baseline: copying the two messages of every pair.
void BM_CopyPairs(benchmark::State& state) {
  const auto& pairs = stream().pairs;
  DspMessagePair sink;
  for (auto _ : state) {
    for (const DspMessagePair& p : pairs) {
      std::memcpy(&sink, &p, sizeof p);
      benchmark::DoNotOptimize(sink);
    }
  }
  set_rates(state, pairs.size());
}
BENCHMARK(BM_CopyPairs);

// The floor: only the single-precision logarithms and exponentials that the
// Gaussian interpolation of the pair's sixteen peaks needs, nothing else.
void BM_LibmFloor(benchmark::State& state) {
  const auto& pairs = stream().pairs;
  for (auto _ : state) {
    float acc = 0;
    for (const DspMessagePair& p : pairs) {
      for (const DspMessage* m : {&p.up, &p.down}) {
        for (const PeakRecord& peak : m->peaks) {
          const float l = std::log(static_cast<float>(peak.mag_prev));
          const float c = std::log(static_cast<float>(peak.mag_peak));
          const float r = std::log(static_cast<float>(peak.mag_next));
          acc += std::exp((l - r) * 0.25f + c);
        }
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  set_rates(state, pairs.size());
}
BENCHMARK(BM_LibmFloor);

void BM_ProcessPeakPair(benchmark::State& state) {
  const auto& pairs = stream().pairs;
  const DspParams params = realistic_params();
  PointArray points;
  for (auto _ : state) {
    for (const DspMessagePair& p : pairs) {
      process_peak_pair_into(p.up, p.down, params, points);
      benchmark::DoNotOptimize(points);
    }
  }
  set_rates(state, pairs.size());
}
BENCHMARK(BM_ProcessPeakPair);

void BM_ProcessPeakPairScalar(benchmark::State& state) {
  const auto& pairs = stream().pairs;
  const DspParams params = realistic_params();
  PointArray points;
  for (auto _ : state) {
    for (const DspMessagePair& p : pairs) {
      process_peak_pair_into(p.up, p.down, params, points, MathPath::Scalar);
      benchmark::DoNotOptimize(points);
    }
  }
  set_rates(state, pairs.size());
}
BENCHMARK(BM_ProcessPeakPairScalar);

void BM_BridgeStream(benchmark::State& state) {
  const auto& messages = stream().messages;
  DspConfig config;
  config.pfa = 1e-4f;
  config.peaks_per_frame = kRampsPerFrame;
  const DspParams reference = realistic_params();
  Result<PeltraBridge> created =
      PeltraBridge::create(config, reference.velocity_correction, reference.refl_scale, reference.bounds);
  PeltraBridge bridge = std::move(created).value();
  MessageList out;
  std::size_t blocks = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      out.clear();
      std::visit([&](const auto& msg) { bridge.process(msg, out); }, m);
      blocks += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  benchmark::DoNotOptimize(blocks);
  set_rates(state, stream().pairs.size());
}
BENCHMARK(BM_BridgeStream);

}  // namespace

// Prints the table as usual, then one summary line per benchmark with the
// ratios against the sensor's real-time rate and against the copy baseline.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("pairs");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      results_.push_back({run.benchmark_name(), it->second.value});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double baseline = 0;
    double floor = 0;
    for (const auto& r : results_) {
      if (r.name.rfind("BM_CopyPairs", 0) == 0) baseline = r.pairs_per_second;
      if (r.name.rfind("BM_LibmFloor", 0) == 0) floor = r.pairs_per_second;
    }
    std::printf("\nSensor real-time rate: %.0f ramp pairs/s (8 points each)\n", kRealTimePairsPerSecond);
    for (const auto& r : results_) {
      std::printf("%-20s %12.0f pairs/s  %8.2f ns/point  %8.1fx real time", r.name.c_str(), r.pairs_per_second,
                  1e9 / (r.pairs_per_second * 8), r.pairs_per_second / kRealTimePairsPerSecond);
      if (baseline > 0) std::printf("  %6.3fx copy speed", r.pairs_per_second / baseline);
      if (floor > 0) std::printf("  %5.2fx libm-floor time", floor / r.pairs_per_second);
      std::printf("\n");
    }
  }

 private:
  struct Result {
    std::string name;
    double pairs_per_second;
  };
  std::vector<Result> results_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
