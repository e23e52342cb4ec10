// Recording and playback throughput against plain file I/O in the same run.
//
// Recording 100,000-point frames is compared with writing the same record
// bytes sequentially with write(2); playback (read, decode, filter) with
// reading the same bytes and decoding each message. HALVEX_BENCH_MB sets
// the recording size (default 1024 MB).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "recording/format.h"
#include "recording/playback.h"
#include "recording/recorder.h"
#include "sim/test_frame.h"

namespace {

using namespace halvex;
using namespace halvex::recording;

// Shared by all four benchmarks and built on the first call to fixture(). It holds a scratch
// directory, one test frame, that frame's encoded record, and the number of records that make up
// the configured size. main fills in the recording path before any benchmark runs.
struct Fixture {
  std::filesystem::path dir;
  HalvexFrameWrapper frame;
  std::vector<std::uint8_t> record;  // one frame record: log header + message
  // Records per pass, derived from HALVEX_BENCH_MB; every benchmark writes or reads exactly this
  // many.
  std::size_t frames = 0;
  std::filesystem::path recording;  // a finished recording for the read benchmarks

  Fixture() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to sit in a writable
    // buffer, which std::string::data() gives. No benchmark can run without the directory, so
    // failure aborts.
    std::string templ = (std::filesystem::temp_directory_path() / "halvex-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    sim::TestFrameOptions options;
    options.elevations = 100;
    options.azimuths = 1000;  // 100,000 points
    frame = sim::make_test_frame(options).value();
    std::vector<std::uint8_t> message;
    if (!frame.serialize_to_vector(message).ok()) std::abort();
    // The log header is built for this frame with the encoded message's size. Header plus message
    // form the one record that the plain write benchmark writes as is.
    const auto header = FrameLogHeader::for_frame(frame.header, 0, static_cast<std::uint32_t>(message.size())).encode();
    record.assign(header.begin(), header.end());
    record.insert(record.end(), message.begin(), message.end());
    const char* mb = std::getenv("HALVEX_BENCH_MB");
    // A value that strtoull cannot parse gives 0. The max below then still yields one frame, as
    // does any size smaller than one record. For example, 512 MB with a 2,000,000-byte record
    // gives 268 frames after integer division.
    const std::uint64_t total = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * halvex::files::kMiB;
    frames = std::max<std::size_t>(1, total / record.size());
  }
  // Runs at program exit; the error_code overload keeps a failed removal from throwing during
  // static destruction.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Function-local static, so it is constructed once on first use and destroyed at exit, which
// removes the scratch directory.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Writes f.frames copies of the same frame through the recorder with an 8 MiB buffer, aborting on
// any failure. finalize is called on an rvalue, so it is the recorder's last use.
std::filesystem::path record_once(const std::filesystem::path& path) {
  Fixture& f = fixture();
  RecorderConfig config;
  config.output_path = path;
  config.buffer_size = 8 * halvex::files::kMiB;
  auto recorder = HalvexRecorder::create(config);
  if (!recorder.ok()) std::abort();
  for (std::size_t i = 0; i < f.frames; ++i) {
    if (!recorder->record_frame(f.frame).ok()) std::abort();
  }
  if (!std::move(*recorder).finalize().ok()) std::abort();
  return path;
}

// Baseline for recording: the same record bytes and count, one write(2) per record, with no
// buffering in user space.
void BM_PlainSequentialWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const auto path = f.dir / "plain.bin";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t i = 0; i < f.frames; ++i) {
      if (::write(fd, f.record.data(), f.record.size()) != static_cast<ssize_t>(f.record.size())) std::abort();
    }
    ::close(fd);
    // Only the writing is timed; deleting the file between passes is not.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  // Iterations times frames times record size, e.g. 3 × 268 × 2,000,000 = 1,608,000,000 bytes.
  // BM_RecordFrames counts the same bytes, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.frames * f.record.size()));
}

void BM_RecordFrames(benchmark::State& state) {
  Fixture& f = fixture();
  const auto path = f.dir / "recorded.hlvx";
  for (auto _ : state) {
    record_once(path);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.frames * f.record.size()));
}

// Baseline for playback. It skips the first kDataStart bytes of the source recording, then reads a
// header and a fixed-size message per frame and decodes each. This depends on every record having
// the same size, which holds because record_once writes one frame repeatedly. Header contents are
// not checked.
void BM_PlainReadAndDecode(benchmark::State& state) {
  Fixture& f = fixture();
  const std::size_t message_size = f.record.size() - kFrameLogHeaderSize;
  std::vector<std::uint8_t> message(message_size);  // word-aligned, as the decoder likes it
  std::uint8_t header[kFrameLogHeaderSize];
  HalvexFrameWrapper decoded;
  std::size_t frames = 0;
  for (auto _ : state) {
    const int fd = ::open(f.recording.c_str(), O_RDONLY);
    std::uint8_t head[kDataStart];
    if (::read(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) std::abort();
    for (std::size_t i = 0; i < f.frames; ++i) {
      if (::read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) std::abort();
      if (::read(fd, message.data(), message_size) != static_cast<ssize_t>(message_size)) std::abort();
      if (!decoded.update_from_buffer(message).ok()) std::abort();
      ++frames;
    }
    ::close(fd);
  }
  // frames accumulates over all iterations; kIsRate divides it by the total time, giving frames
  // per second.
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_PlaybackFrames(benchmark::State& state) {
  Fixture& f = fixture();
  HalvexPlaybackBase playback(true);
  std::size_t frames = 0;
  for (auto _ : state) {
    if (!playback.open_file(f.recording).ok()) std::abort();
    while (playback.next_frame().ok()) ++frames;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Keeps the mean real time of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Falls back to tabular output when stdout is not a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Only per-iteration runs are kept, not aggregates. Adjusted time is in the benchmark's
        // unit, milliseconds for all four registered here, hence the division by 1e3.
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;  // reported in ms
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Unknown names give 0, which main's "> 0" checks treat as not run, e.g. when a filter excluded
  // the benchmark.
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

// Iterations(3) and UseRealTime add the "/iterations:3/real_time" suffix that main looks names up
// by, so changing either breaks the summary. Real time is used because waiting on I/O does not
// count as CPU time.
BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RecordFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainReadAndDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlaybackFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = fixture();
  // The read benchmarks open f.recording, so it has to exist before any benchmark runs.
  f.recording = record_once(f.dir / "source.hlvx");
  std::printf("%zu frames of 100,000 points, %zu bytes per record, %.1f MB per pass\n", f.frames, f.record.size(),
              static_cast<double>(f.frames * f.record.size()) / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain_write = reporter.seconds("BM_PlainSequentialWrite/iterations:3/real_time");
  const double record = reporter.seconds("BM_RecordFrames/iterations:3/real_time");
  const double plain_read = reporter.seconds("BM_PlainReadAndDecode/iterations:3/real_time");
  const double playback = reporter.seconds("BM_PlaybackFrames/iterations:3/real_time");
  // Each pass moves the same bytes or frames, so plain time over recorder time is a throughput
  // ratio. For example, 1.4 s plain against 2.0 s recording gives 0.70x, exactly the target.
  if (plain_write > 0 && record > 0) {
    std::printf("recording throughput / plain sequential write: %.2fx (target >= 0.70x)\n", plain_write / record);
  }
  if (plain_read > 0 && playback > 0) {
    std::printf("playback frames per second / read + decode: %.2fx (target >= 0.70x)\n", plain_read / playback);
  }
  benchmark::Shutdown();
  return 0;
}
