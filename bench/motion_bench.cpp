// The motion layer's cost per point against the point pipeline's own, both
// measured in this run on the same frames: the sensor simulator's demo
// scene through the whole pipeline (the baseline), then the frames it made
// through estimate + moving mask + deskew (target: at most half the
// pipeline's cost per point), each step alone, the estimate through the
// two-frame tracker (no extra pass: it reuses the frame's own sums), and the
// three together on
// frames of 1k to 256k points, and two sensors' frames through the joint
// estimate of a vehicle's motion against one sensor's estimate (the cost per point should stay flat). On a
// busy machine, --benchmark_repetitions=5 compares medians.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/pipeline_stream.h"
#include "motion/motion.h"
#include "motion/rig_motion.h"
#include "motion/tracker.h"

namespace {

using namespace halvex;
using namespace halvex::peltra;
using namespace halvex::peltra::bench;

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
  state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations() * s.points),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholePipeline)->Unit(benchmark::kMillisecond);

// The frames the pipeline makes of the stream, the sensor moving through the
// scene at 12 m/s, 0.4 m/s left (its radial velocities shifted by -d·v, as
// a moving sensor would see the scene).
struct Frames {
  Frames() {
    const Stream& s = stream();
    WholePipeline whole;
    PointsPipeline& pipeline = whole.pipeline;
    FrameReader& reader = whole.reader;
    HalvexFrameWrapper frame;
    for (const ReceiverBatch& b : s.sink.batches) {
      for (const ReceiverMessage& m : b) {
        pipeline.process_message(m);
        if (reader.try_update_latest(frame) && !frame.points.empty()) frames.push_back(frame.points);
      }
    }
    for (auto& points : frames) {
      for (PointDataWrapper& p : points) {
        const float range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        if (range > 0) p.radial_vel -= (12.0f * p.x + 0.4f * p.y) / range;
        points_total += 1;
      }
    }
  }
  std::vector<std::vector<PointDataWrapper>> frames;
  std::size_t points_total = 0;
};

const Frames& frames() {
  static const Frames f;
  return f;
}

// Reused across frames, as a client would keep them.
struct Scratch {
  motion::MotionWorkspace workspace;
  std::unique_ptr<bool[]> moving;
  std::vector<PointDataWrapper> deskewed;
  explicit Scratch(std::size_t n) : moving(new bool[n]), deskewed(n) {}
};

enum Steps : unsigned { kEstimate = 1, kMask = 2, kDeskew = 4, kAll = 7 };

// Estimate and mask together as a client does it (estimate_and_mark), or
// one step alone; deskew from the frame into another buffer.
void run_steps(const std::vector<PointDataWrapper>& points, Scratch& scratch, unsigned steps,
               const motion::MotionEstimate& known) {
  const motion::PointView view{std::span<const PointDataWrapper>(points)};
  const std::span<bool> moving(scratch.moving.get(), points.size());
  motion::MotionEstimate estimate = known;
  if ((steps & kEstimate) && (steps & kMask)) {
    auto marked = motion::estimate_and_mark(view, 0, moving, scratch.workspace).value();
    benchmark::DoNotOptimize(marked.moving_count);
    estimate = marked.estimate;
  } else if (steps & kEstimate) {
    estimate = motion::estimate_motion(view, 0, {}, scratch.workspace).value();
  } else if (steps & kMask) {
    benchmark::DoNotOptimize(motion::mark_moving(view, estimate, moving).value());
  }
  if (steps & kDeskew) {
    motion::DeskewOptions options;
    options.angular_velocity = motion::Vector3{0, 0, 0.1};
    benchmark::DoNotOptimize(motion::deskew(
        view, motion::MutablePointView(std::span<PointDataWrapper>(scratch.deskewed.data(), points.size())), estimate,
        options));
  }
  benchmark::ClobberMemory();
}

void BM_Motion(benchmark::State& state) {
  const Frames& f = frames();
  std::size_t largest = 0;
  for (const auto& points : f.frames) largest = std::max(largest, points.size());
  Scratch scratch(largest);
  std::vector<motion::MotionEstimate> known;
  for (const auto& points : f.frames) {
    known.push_back(motion::estimate_motion(motion::PointView(std::span<const PointDataWrapper>(points)), 0).value());
  }
  const auto steps = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.frames.size(); ++i) run_steps(f.frames[i], scratch, steps, known[i]);
  }
  state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations() * f.points_total),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Motion)->Arg(kAll)->Arg(kEstimate)->Arg(kMask)->Arg(kDeskew)->Unit(benchmark::kMillisecond);

// The estimate through a MotionTracker, frame after frame (consecutive
// indices, 100 ms apart), against BM_Motion's estimate alone.
void BM_MotionTracker(benchmark::State& state) {
  const Frames& f = frames();
  motion::MotionTracker tracker;
  motion::MotionWorkspace workspace;
  std::uint64_t index = 0;
  for (auto _ : state) {
    for (const auto& points : f.frames) {
      const motion::PointView view{std::span<const PointDataWrapper>(points)};
      auto tracked = tracker.add(view, static_cast<std::int64_t>(index) * 100'000'000, index, workspace).value();
      ++index;
      benchmark::DoNotOptimize(tracked.estimate.velocity);
    }
  }
}
BENCHMARK(BM_MotionTracker)->Unit(benchmark::kMillisecond);

// Two sensors on one vehicle: each pair of consecutive pipeline frames as the
// front and the rear sensor's, through the joint estimate (each frame's own
// estimate, then the 6x6 solve), against BM_Motion's estimate alone per point:
// two sensors should cost twice one, the joint solve nothing per point.
void BM_RigMotion(benchmark::State& state) {
  const Frames& f = frames();
  const std::vector<motion::Pose> poses{{{1.5, 0.0, 0.5}, {1, 0, 0, 0}}, {{-1.5, 0.0, 0.5}, {0, 0, 0, 1}}};
  motion::RigMotionWorkspace workspace;
  std::size_t points = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.frames.size(); ++i) {
      const auto& front = f.frames[i];
      const auto& rear = f.frames[(i + 1) % f.frames.size()];
      const motion::RigFrame rig[2] = {{true, motion::PointView(std::span<const PointDataWrapper>(front)), 0, {}},
                                       {true, motion::PointView(std::span<const PointDataWrapper>(rear)), 0, {}}};
      auto m = motion::estimate_rig_motion(rig, poses, {}, workspace);
      benchmark::DoNotOptimize(m);
      points += front.size() + rear.size();
    }
  }
  state.counters["points"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RigMotion)->Unit(benchmark::kMillisecond);

// One frame of n points: the pipeline's frames repeated (later copies a
// little further out), so that every size has the same scene.
std::vector<PointDataWrapper> frame_of(std::size_t n) {
  const Frames& f = frames();
  std::vector<PointDataWrapper> out;
  out.reserve(n);
  for (std::size_t copy = 0; out.size() < n; ++copy) {
    for (const auto& points : f.frames) {
      for (PointDataWrapper p : points) {
        if (out.size() == n) break;
        const float scale = 1.0f + 0.01f * static_cast<float>(copy);
        p.x *= scale, p.y *= scale, p.z *= scale;
        out.push_back(p);
      }
    }
  }
  return out;
}

void BM_MotionScaling(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<PointDataWrapper> points = frame_of(n);
  Scratch scratch(n);
  for (auto _ : state) run_steps(points, scratch, kAll, {});
  state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MotionScaling)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Unit(benchmark::kMicrosecond);

// Remembers every run so that ratios can be printed at the end.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      runs_[r.benchmark_name()] = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The run of that name; with --benchmark_repetitions, the median of its
  // repetitions (a loaded machine slows single runs unevenly).
  const Run* find(const std::string& name) const {
    auto it = runs_.find(name + "_median");
    if (it == runs_.end()) it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Run> runs_;
};

// CPU nanoseconds per point of a run: the work of one core, whatever else
// the machine runs.
double ns_per_point(const benchmark::BenchmarkReporter::Run& r, double points) {
  return r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1e3) / points;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto* pipeline = reporter.find("BM_WholePipeline");
  const auto* all = reporter.find(fmt::format("BM_Motion/{}", static_cast<int>(kAll)));
  if (pipeline != nullptr && all != nullptr) {
    const double base = ns_per_point(*pipeline, static_cast<double>(stream().points));
    const double points = static_cast<double>(frames().points_total);
    const double motion = ns_per_point(*all, points);
    fmt::print(
        "motion: estimate and mask (estimate_and_mark) + deskew {:.1f} ns per point, the point pipeline {:.1f} ns per "
        "point "
        "-> {:.2f}x the pipeline's cost (target <= 0.5x)\n",
        motion, base, motion / base);
    const std::pair<const char*, Steps> steps[] = {
        {"estimate", kEstimate}, {"mask alone (mark_moving)", kMask}, {"deskew", kDeskew}};
    for (const auto& [name, step] : steps) {
      if (const auto* r = reporter.find(fmt::format("BM_Motion/{}", static_cast<int>(step)))) {
        fmt::print("  {:<26} {:6.1f} ns per point\n", name, ns_per_point(*r, points));
      }
    }
    const auto* estimate = reporter.find(fmt::format("BM_Motion/{}", static_cast<int>(kEstimate)));
    if (const auto* rig = reporter.find("BM_RigMotion"); rig != nullptr && estimate != nullptr) {
      const double per_point = ns_per_point(*rig, 2 * points);
      fmt::print("  {:<26} {:6.1f} ns per point -> two sensors cost {:.2f}x one (target <= 2.1x)\n",
                 "rig of two sensors", per_point, 2 * per_point / ns_per_point(*estimate, points));
    }
    if (const auto* tracked = reporter.find("BM_MotionTracker"); tracked != nullptr && estimate != nullptr) {
      fmt::print("  {:<26} {:6.1f} ns per point -> {:.2f}x the estimate alone\n", "estimate via tracker",
                 ns_per_point(*tracked, points), ns_per_point(*tracked, points) / ns_per_point(*estimate, points));
    }
  }
  std::vector<std::pair<std::size_t, double>> scaling;
  for (std::size_t n = 1 << 10; n <= (1 << 18); n *= 4) {
    if (const auto* r = reporter.find(fmt::format("BM_MotionScaling/{}", n))) {
      scaling.emplace_back(n, ns_per_point(*r, static_cast<double>(n)));
    }
  }
  if (!scaling.empty()) {
    fmt::print("scaling (estimate + mask + deskew, ns per point):");
    for (const auto& [n, ns] : scaling) fmt::print(" {}: {:.1f}", n, ns);
    fmt::print(" -> largest / 16k points: {:.2f}x (linear: 1x)\n",
               scaling.back().second / std::find_if(scaling.begin(), scaling.end(), [](const auto& s) {
                                         return s.first >= (1 << 14);
                                       })->second);
  }
  return 0;
}
