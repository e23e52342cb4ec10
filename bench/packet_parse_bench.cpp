// Parse throughput of the sensor datagrams, against a plain copy of the same
// bytes measured in the same run, and against the sensor's datagram rate.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "peltra/contract/packet.h"

namespace {

using namespace halvex::peltra;

constexpr double kSensorDatagramsPerSecond = 1e9 / 16384.0;  // one DSP datagram every 16,384 ns

std::vector<std::uint8_t> dsp_datagram() {
  DspMessage m;
  m.ramp_count = 17;
  for (std::size_t i = 0; i < 8; ++i) m.peaks[i].mag_peak = 1000 + static_cast<std::uint32_t>(i);
  std::vector<std::uint8_t> out(kDspDatagramSize);
  encode_dsp_datagram(m, 42, out.data());
  return out;
}

std::vector<std::uint8_t> health_datagram() {
  HealthMessage h;
  h.frame_count = 9;
  std::vector<std::uint8_t> out(kHealthDatagramSize);
  encode_health_datagram(h, 7, out.data());
  return out;
}

// Baseline: copying the datagram into a message-sized buffer.
void BM_CopyDspDatagram(benchmark::State& state) {
  const auto bytes = dsp_datagram();
  alignas(16) std::uint8_t target[kDspDatagramSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    std::memcpy(target, bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyDspDatagram);

void BM_ParseDsp(benchmark::State& state) {
  const auto bytes = dsp_datagram();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto packet = PeltraUdpPacket::parse(bytes);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDsp);

void BM_ParseHealth(benchmark::State& state) {
  const auto bytes = health_datagram();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto packet = PeltraUdpPacket::parse(bytes);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHealth);

// A rejected datagram builds its error text: the slow path, for scale.
void BM_ParseRejected(benchmark::State& state) {
  auto bytes = dsp_datagram();
  bytes.pop_back();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto packet = PeltraUdpPacket::parse(bytes);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRejected);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_per_item[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_item;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.ns_per_item;
  const auto copy = t.find("BM_CopyDspDatagram");
  if (copy == t.end()) return 0;
  fmt::print("\nns per datagram, ratio to a plain copy of the DSP datagram, headroom over the sensor rate:\n");
  for (const auto& [name, ns] : t) {
    const double per_second = 1e9 / ns;
    fmt::print("  {:<20} {:8.1f} ns  {:6.1f}x copy  {:10.0f}/s = {:8.0f}x sensor rate\n", name, ns, ns / copy->second,
               per_second, per_second / kSensorDatagramsPerSecond);
  }
  return 0;
}
