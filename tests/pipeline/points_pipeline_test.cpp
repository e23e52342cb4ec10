// The whole pipeline on the sensor simulator's stream: frame contents and
// order, lost ramps, false detections, the run loop and the release order.
#include "peltra/pipeline/points_pipeline.h"

#include <atomic>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "peltra/receiver/channel_sink.h"
#include "runtime/runtime.h"
#include "tests/pipeline/sensor_feed.h"
#include "tests/pipeline/test_support.h"

namespace halvex::peltra {
namespace {

using testing::CollectingSink;
using testing::SensorFeed;

// Keeps the pipeline together with the reader of its assembled frames and the sending end of its
// input channel; while `input` is alive the channel stays open, so a running pipeline keeps
// waiting until a test releases it.
struct Parts {
  PointsPipeline pipeline;
  FrameReader reader;
  ChannelSender<ReceiverBatch> input;
};

// Builds the pipeline on a 256-batch channel and hands back the sender. An interpolator is created
// only when rows are listed, and a failed create stops the test through `value()`. An empty list
// means the filter alone.
Parts build(const sim::SensorSimulator& simulator, SpatialOutlierConfig filter,
            std::vector<std::uint8_t> missing_rows = {}) {
  auto [tx, rx] = make_channel<ReceiverBatch>(256);
  auto [assembler, reader] = FrameAssembler::create(true);
  std::optional<ElevationInterpolator> interpolator;
  if (!missing_rows.empty()) {
    interpolator.emplace(ElevationInterpolator::create(ElevationInterpConfig{5.0f, 0.25f, missing_rows}).value());
  }
  return Parts{PointsPipeline(std::move(rx), testing::make_bridge(simulator), SpatialOutlierFilter(filter),
                              std::move(interpolator), std::move(assembler)),
               std::move(reader), std::move(tx)};
}

// Drives the pipeline by hand, with no channel and no runtime. Every collected batch goes through
// in arrival order, one message at a time, and is then cleared so the next call sees only the next
// frame's batches.
void process_all(PointsPipeline& pipeline, CollectingSink& sink) {
  for (const ReceiverBatch& batch : sink.batches) {
    for (const ReceiverMessage& message : batch) pipeline.process_message(message);
  }
  sink.batches.clear();
}

// The frame counter starts at 41, so expected indices run 41, 42, and so on. The start time is a
// whole number of seconds past 1'700'000'000, which lets timestamp_seconds be checked exactly.
sim::SensorSimulatorConfig small_frames(std::uint16_t ramps_per_frame, double noise = 0.0) {
  sim::SensorSimulatorConfig config;
  config.ramps_per_frame = ramps_per_frame;
  config.azimuth_fov_deg = 40.0f;
  config.first_frame_count = 41;
  config.noise_point_probability = noise;
  config.start_time_ns = 1'700'000'000'000'000'000ull;
  return config;
}

// Only the low 12 bits of point_index are kept, narrowed to 8 bits. `ramp_of` divides the frame
// offset by 16384; for example 98304 ns gives ramp 6.
std::uint8_t elevation_idx(const PointDataWrapper& p) { return static_cast<std::uint8_t>(p.point_index & 0xfff); }
std::uint16_t ramp_of(const PointDataWrapper& p) { return static_cast<std::uint16_t>(p.nanosecs_since_frame / 16384); }

// Frame contents block by block: the up-ramp count of every block in order,
// each block's points in channel order.
std::vector<std::uint16_t> block_ramps(const HalvexFrameWrapper& frame) {
  // Each run of 8 points is one block. Its first point records the block's ramp, and all 8 points
  // must share it. Point i must sit in row band i % 8 of width 32, so row 66 (66 / 32 = 2) belongs
  // at channel 2.
  std::vector<std::uint16_t> ramps;
  for (std::size_t i = 0; i < frame.points.size(); ++i) {
    if (i % 8 == 0) ramps.push_back(ramp_of(frame.points[i]));
    EXPECT_EQ(ramp_of(frame.points[i]), ramps.back()) << i;
    EXPECT_EQ(elevation_idx(frame.points[i]) / 32, i % 8) << i;
  }
  return ramps;
}

// Blocks start only on even ramps. For 64 ramps this gives the 32 values 0, 2, …, 62, minus any
// listed as missing.
std::vector<std::uint16_t> every_block(std::uint16_t ramps_per_frame, std::set<std::uint16_t> missing = {}) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t r = 0; r < ramps_per_frame; r += 2) {
    if (!missing.count(r)) out.push_back(r);
  }
  return out;
}

// The parameter chooses whether the pipeline also interpolates listed row 66.
class PipelineOrder : public ::testing::TestWithParam<bool> {};

// Every block reaches the frame it belongs to, in stream order, whatever the
// delays of the filter (and the interpolator) inside the frame.
TEST_P(PipelineOrder, FramesHoldTheirOwnBlocksInOrder) {
  const bool with_interpolator = GetParam();
  sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(64));
  Parts parts = build(simulator, SpatialOutlierConfig{0.25f, 0.25f, 0},
                      with_interpolator ? std::vector<std::uint8_t>{66} : std::vector<std::uint8_t>{});
  CollectingSink sink;
  SensorFeed feed(simulator, sink);
  HalvexFrameWrapper frame;
  // The sensor's frame counter starts at 41 here; every frame carries it.
  const std::uint32_t expected_index[] = {41, 42, 43};
  for (int k = 0; k < 3; ++k) {
    feed.frame();
    process_all(parts.pipeline, sink);
    ASSERT_TRUE(parts.reader.try_update_latest(frame)) << k;
    EXPECT_EQ(frame.header.frame_index, expected_index[k]);
    EXPECT_EQ(block_ramps(frame), every_block(64)) << k;
    for (const PointDataWrapper& p : frame.points) EXPECT_TRUE(p.valid());
  }
  // Nothing is left waiting after a frame end.
  EXPECT_FALSE(parts.reader.try_update_latest(frame));
  // Three frames of 32 blocks of 8 points gives 768, and the total is the same with or without the
  // interpolator.
  EXPECT_EQ(parts.pipeline.frame_assembler().points_assembled(), 3u * 32 * 8);
}

// The last ramps of a frame are lost: the frame ends by the ramp-count
// rollover, followed by RampsDropped, and the frame still gets every block
// that arrived before its end.
TEST_P(PipelineOrder, EndOfFrameBeforeRampsDroppedKeepsBlocksInTheirFrame) {
  const bool with_interpolator = GetParam();
  sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(64));
  Parts parts = build(simulator, SpatialOutlierConfig{0.25f, 0.25f, 0},
                      with_interpolator ? std::vector<std::uint8_t>{66} : std::vector<std::uint8_t>{});
  CollectingSink sink;
  SensorFeed feed(simulator, sink);
  HalvexFrameWrapper frame;
  // Losing ramps 62 and 63 costs the first frame its last block, ramp 62, which leaves it with 31
  // blocks (0 to 60).
  feed.frame([](const sim::SimulatedPacket& p) { return p.dsp.ramp_count >= 62; });
  process_all(parts.pipeline, sink);
  EXPECT_FALSE(parts.reader.try_update_latest(frame));  // its end is not known yet
  feed.frame();
  process_all(parts.pipeline, sink);
  ASSERT_TRUE(parts.reader.try_update_latest(frame));
  // Its heartbeat came while the first frame was still open: the index is
  // still its own frame count.
  EXPECT_EQ(frame.header.frame_index, 42u) << "the frame ended at max ramp after the rollover";
  // The frame read is the second one, and it is whole.
  EXPECT_EQ(block_ramps(frame), every_block(64));
  // The first frame was published but replaced by the second before the reader took it.
  EXPECT_EQ(parts.reader.frames_dropped(), 1u);
  EXPECT_EQ(parts.pipeline.frame_assembler().frames_assembled(), 2u);
  // The first frame's last block (ramp 60, switch 1) holds listed row 66,
  // which has no next block to be filled from.
  EXPECT_EQ(parts.pipeline.frame_assembler().points_assembled(), (31u + 32u) * 8 - (with_interpolator ? 1 : 0));
}

// Test names get a "with" or "without" suffix.
INSTANTIATE_TEST_SUITE_P(Interpolator, PipelineOrder, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "with" : "without"; });

// `name` becomes the test suffix, and `missing_rows` goes straight to build.
struct SceneCase {
  const char* name;
  std::vector<std::uint8_t> missing_rows;
};

class PipelineScene : public ::testing::TestWithParam<SceneCase> {};

// Several frames of a wall and a ball with isolated false detections and
// lost ramps: every published point lies on a surface of the scene, nearly
// every true point is published, and the false detections are not.
TEST_P(PipelineScene, PublishesTheSurfacesWithoutTheNoise) {
  const SceneCase& c = GetParam();
  const std::uint16_t kRamps = 2048;  // 64 azimuth steps
  // Noise probability 0.003 per point is enough to produce more than 50 false detections over five
  // frames.
  sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(kRamps, 0.003));
  Parts parts = build(simulator, SpatialOutlierConfig{}, c.missing_rows);
  CollectingSink sink;
  SensorFeed feed(simulator, sink);
  const std::set<std::uint8_t> listed(c.missing_rows.begin(), c.missing_rows.end());

  // Lost datagrams per frame, and the blocks (up-ramp counts) they cost.
  struct Loss {
    std::uint16_t first, last;
    std::set<std::uint16_t> blocks;
  };
  // A loss of {0, 0, …} means nothing is lost. Frame 2 loses datagrams 501 to 506, which costs
  // blocks 500 to 506. Frame 3 loses 1000 to 1031, and the blocks that costs are added below.
  const Loss losses[] = {{0, 0, {}}, {0, 0, {}}, {501, 506, {500, 502, 504, 506}}, {1000, 1031, {}}, {0, 0, {}}};
  const std::uint32_t expected_index[] = {41, 42, 43, 44, 45};

  std::uint64_t published = 0;
  std::uint64_t expected_hits = 0;
  for (unsigned k = 0; k < 5; ++k) {
    const std::uint64_t frame_count = 41 + k;
    std::set<std::uint16_t> lost_blocks = losses[k].blocks;
    // Ramps 1000 to 1030 in steps of 2 are 16 lost blocks.
    if (k == 3) {
      for (std::uint16_t r = 1000; r <= 1030; r += 2) lost_blocks.insert(r);
    }
    const Loss& loss = losses[k];
    // The `last != 0` test is needed. Without it a {0, 0} entry would match ramp 0 and drop the
    // first block of every frame.
    feed.frame([&](const sim::SimulatedPacket& p) {
      return loss.last != 0 && p.dsp.ramp_count >= loss.first && p.dsp.ramp_count <= loss.last;
    });
    process_all(parts.pipeline, sink);

    HalvexFrameWrapper frame;
    ASSERT_TRUE(parts.reader.try_update_latest(frame)) << k;
    EXPECT_EQ(frame.header.frame_index, expected_index[k]);
    // Frame k starts k × 2048 × 16384 ns after the whole-second start time. For k = 4 that is
    // 134,217,728 ns, so the seconds stay at 1'700'000'000 for all five frames.
    EXPECT_EQ(frame.header.timestamp_seconds,
              1'700'000'000 + (static_cast<std::int64_t>(k) * kRamps * 16384) / 1'000'000'000);

    // Where the scene has a surface on each ray of the frame's blocks.
    const std::uint8_t mirror = sim::SensorSimulator::mirror_dir_of(frame_count);
    // Counts the rays of the frame's surviving blocks that meet a surface, 8 per block. The row
    // for each channel is 32 × channel + 2 × switch, so channel 2 with switch 1 gives row 66.
    std::uint64_t hits = 0;
    for (std::uint16_t r = 0; r < kRamps; r += 2) {
      if (lost_blocks.count(r)) continue;
      const float az = sim::SensorSimulator::azimuth_of(simulator.beamsteer_of(r, mirror));
      for (unsigned ch = 0; ch < 8; ++ch) {
        const auto row = static_cast<std::uint8_t>(32 * ch + 2 * sim::SensorSimulator::switch_of(r, mirror));
        const float el = sim::SensorSimulator::elevation_of(row, 22.5f);
        if (simulator.scene().trace(az, el, simulator.scene_time(frame_count, r))) ++hits;
      }
    }

    for (const PointDataWrapper& p : frame.points) {
      const std::uint16_t ramp = ramp_of(p);
      // Points can come only from even ramps, where blocks start.
      ASSERT_EQ(ramp % 2, 0);
      ASSERT_FALSE(lost_blocks.count(ramp)) << ramp;
      const float az = sim::SensorSimulator::azimuth_of(simulator.beamsteer_of(ramp, mirror));
      const float el = sim::SensorSimulator::elevation_of(elevation_idx(p), 22.5f);
      const auto hit = simulator.scene().trace(az, el, simulator.scene_time(frame_count, ramp));
      ASSERT_TRUE(hit) << "a point where the scene has nothing";
      const double range = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
      // Listed rows are looser, 0.2 instead of 0.05, because their points come from the
      // interpolator.
      const double tolerance = listed.count(elevation_idx(p)) ? 0.2 : 0.05;
      EXPECT_NEAR(range, hit->range, tolerance)
          << "frame " << k << " ramp " << ramp << " row " << int{elevation_idx(p)};
    }
    EXPECT_LE(frame.points.size(), hits);
    // At most every hit is published and at least 97% of them are; with 8000 hits, 7760 points or
    // more must be published.
    EXPECT_GE(frame.points.size(), hits * 97 / 100) << k;
    published += frame.points.size();
    expected_hits += hits;
  }
  // More than 50 false detections have to occur for the 90% rejection share to mean much.
  EXPECT_GT(simulator.noise_points_generated(), 50u);
  EXPECT_GE(parts.pipeline.spatial_filter().points_rejected(), simulator.noise_points_generated() * 9 / 10);
  // Every frame was read and none was dropped, so the assembler's total has to equal the points
  // counted here.
  EXPECT_EQ(parts.pipeline.frame_assembler().points_assembled(), published);
  EXPECT_EQ(parts.reader.frames_dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineScene,
                         ::testing::Values(SceneCase{"filter_only", {}}, SceneCase{"interpolated_rows", {66, 130}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PointsPipelineRun, ProcessesQueuedBatchesThenEndsWhenTheInputCloses) {
  // Exit codes 3, 4 and 5 tell apart which check failed. "run finished" appears only when all of
  // them pass, and the parent looks for it at the end.
  const std::string log = testing::stderr_of_child("info", [] {
    sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(64));
    Parts parts = build(simulator, SpatialOutlierConfig{});
    ChannelSink sink(parts.input);
    SensorFeed feed(simulator, sink);
    // All three frames are queued and the sender is released before the task starts. run therefore
    // has to process what is already queued before it reports the closed input.
    for (int k = 0; k < 3; ++k) feed.frame();
    parts.input.release();  // the receive task has ended
    Runtime runtime(1);
    TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> { co_await parts.pipeline.run(); });
    if (!task.wait_for(std::chrono::seconds(20)) || task.exception()) _exit(3);
    HalvexFrameWrapper frame;
    // Only the last frame, 43, is left to read. The two before it were overwritten, which gives
    // the 2 dropped frames checked next.
    if (!parts.reader.try_update_latest(frame) || frame.header.frame_index != 43) _exit(4);
    if (parts.reader.frames_dropped() != 2) _exit(5);
    std::fputs("run finished\n", stderr);
  });
  EXPECT_NE(log.find("INFO  peltra_pipeline::points_pipeline] PointsPipeline starting (single-task mode)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  peltra_pipeline::points_pipeline] PointsPipeline input channel closed\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("run finished"), std::string::npos) << log;
}

// Three ways out of a run: the stop predicate, the input closing, and cancelling the task.
TEST(PointsPipelineRun, StopsWhenToldOrCancelledWhileWaiting) {
  sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(64));
  Runtime runtime(2);
  {
    Parts parts = build(simulator, SpatialOutlierConfig{});
    std::atomic<bool> stop{false};
    std::atomic<int> ended{-1};
    TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> {
      const auto why = co_await parts.pipeline.run_until([&] { return stop.load(); }, std::chrono::milliseconds(10));
      ended = static_cast<int>(why);
    });
    EXPECT_FALSE(task.wait_for(std::chrono::milliseconds(50)));  // the sender is still there
    stop = true;
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(ended.load(), static_cast<int>(PointsPipeline::Ended::StopRequested));
  }
  {
    Parts parts = build(simulator, SpatialOutlierConfig{});
    std::atomic<int> ended{-1};
    TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> {
      const auto why = co_await parts.pipeline.run_until([] { return false; }, std::chrono::milliseconds(10));
      ended = static_cast<int>(why);
    });
    // Releasing the only sender closes the input. run_until then ends with InputClosed even though
    // its predicate never returns true.
    parts.input.release();
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(ended.load(), static_cast<int>(PointsPipeline::Ended::InputClosed));
  }
  {
    Parts parts = build(simulator, SpatialOutlierConfig{});
    // With the sender still alive, run() keeps waiting, and cancelling the task is the only way it
    // ends here.
    TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> { co_await parts.pipeline.run(); });
    EXPECT_FALSE(task.wait_for(std::chrono::milliseconds(50)));
    task.cancel();
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(task.ended_by_cancellation());
  }
}

TEST(PointsPipelineRun, StopsWhileBatchesKeepComing) {
  sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(64));
  Parts parts = build(simulator, SpatialOutlierConfig{});
  {
    ChannelSink sink(parts.input);
    SensorFeed feed(simulator, sink);
    for (int k = 0; k < 40; ++k) feed.frame();  // about 120 batches queued
  }
  Runtime runtime(1);
  std::atomic<int> ended{-1};
  TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> {
    // The predicate is true from the start, so the loop stops with batches still waiting.
    const auto why = co_await parts.pipeline.run_until([] { return true; }, std::chrono::milliseconds(10));
    ended = static_cast<int>(why);
  });
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(ended.load(), static_cast<int>(PointsPipeline::Ended::StopRequested));
  // The queue was not drained first.
  EXPECT_LT(parts.pipeline.frame_assembler().frames_assembled(), 20u);
}

TEST(PointsPipeline, ReleasesItsStagesInOrder) {
  const std::string log = testing::stderr_of_child("info", [] {
    sim::SensorSimulator simulator(testing::wall_and_ball(), small_frames(64));
    Parts parts = build(simulator, SpatialOutlierConfig{}, {66});
    CollectingSink sink;
    SensorFeed feed(simulator, sink);
    feed.frame();
    process_all(parts.pipeline, sink);
    // Moving the pipeline (into its task) leaves nothing behind that reports.
    PointsPipeline moved = std::move(parts.pipeline);
  });
  // The stages report in order: bridge, then filter, then assembler.
  const auto bridge = log.find("PeltraBridge shutting down");
  const auto filter = log.find("SpatialOutlierFilter shutting down");
  const auto assembler = log.find("FrameAssembler shutting down");
  ASSERT_NE(bridge, std::string::npos) << log;
  ASSERT_NE(filter, std::string::npos) << log;
  ASSERT_NE(assembler, std::string::npos) << log;
  EXPECT_LT(bridge, filter);
  EXPECT_LT(filter, assembler);
  // find and rfind agree only if each stage reports exactly once. A second report would come from
  // the moved-from pipeline.
  EXPECT_EQ(log.rfind("FrameAssembler shutting down"), assembler) << log;
  EXPECT_EQ(log.rfind("PeltraBridge shutting down"), bridge) << log;
  // The single fed frame is the only one assembled.
  EXPECT_NE(log.find("  Total frames assembled: 1\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvex::peltra
