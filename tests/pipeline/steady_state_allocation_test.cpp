// Once the first frames have sized its buffers, the pipeline allocates
// nothing per message, per block or per frame, and neither does taking
// frames out of the latest-frame slot or the frame queue.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "peltra/pipeline/points_pipeline.h"
#include "tests/pipeline/sensor_feed.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Counts every allocation of this test program.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace halvex::peltra {
namespace {

class SteadyState : public ::testing::TestWithParam<FrameHandover> {};

TEST_P(SteadyState, PipelineAndReaderAllocateNothing) {
  sim::SensorSimulatorConfig config;
  config.ramps_per_frame = 512;
  config.azimuth_fov_deg = 40.0f;
  sim::SensorSimulator simulator(testing::wall_and_ball(), config);
  testing::CollectingSink sink;
  testing::SensorFeed feed(simulator, sink);
  // A queue's ring places start empty: each of its frames must pass through
  // the assembler once before every frame it gets back is warm.
  const int kWarmUp = 4 + static_cast<int>(GetParam().queue_depth);
  constexpr int kMeasured = 4;
  for (int k = 0; k < kWarmUp + kMeasured; ++k) {
    // Lost ramps in every frame, so that gaps are part of the steady state.
    feed.frame([](const sim::SimulatedPacket& p) { return p.dsp.ramp_count >= 200 && p.dsp.ramp_count < 204; });
  }

  auto [tx, rx] = make_channel<ReceiverBatch>(1);
  auto [assembler, reader] = FrameAssembler::create(true, GetParam());
  PointsPipeline pipeline(std::move(rx), testing::make_bridge(simulator), SpatialOutlierFilter(SpatialOutlierConfig{}),
                          ElevationInterpolator::create(ElevationInterpConfig{5.0f, 0.25f, {66, 130}}).value(),
                          std::move(assembler));
  HalvexFrameWrapper frame;
  const std::size_t per_frame = sink.batches.size() / (kWarmUp + kMeasured);
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < sink.batches.size(); ++i) {
    if (i == kWarmUp * per_frame) before = g_allocations.load();
    for (const ReceiverMessage& m : sink.batches[i]) pipeline.process_message(m);
    reader.try_update_latest(frame);
  }
  EXPECT_GT(before, 0u);  // the warm-up did allocate, so the count is live
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_EQ(reader.frames_read(), static_cast<std::uint64_t>(kWarmUp + kMeasured));
  EXPECT_GT(frame.points.size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Handover, SteadyState,
                         ::testing::Values(FrameHandover::latest_frame(), FrameHandover::queue(3)),
                         [](const auto& test) { return test.param.queued() ? "Queue" : "LatestFrameSlot"; });

}  // namespace
}  // namespace halvex::peltra
