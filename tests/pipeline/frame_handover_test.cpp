// The frame hand-over between the pipeline task and a reader thread, through
// the latest-frame slot and through the frame queue, built to run under
// ThreadSanitizer as well: the pipeline publishes frames on the runtime while
// another thread takes them (as fast as it can, or stalling now and then).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peltra/pipeline/points_pipeline.h"
#include "runtime/runtime.h"
#include "tests/pipeline/sensor_feed.h"

namespace halvex::peltra {
namespace {

class ChannelSink : public BatchSink {
 public:
  explicit ChannelSink(ChannelSender<ReceiverBatch>& tx) : tx_(tx) {}
  OfferResult offer(ReceiverBatch& batch) override {
    return tx_.try_send(std::move(batch)) == SendResult::Accepted ? OfferResult::Accepted : OfferResult::Full;
  }

 private:
  ChannelSender<ReceiverBatch>& tx_;
};

constexpr unsigned kFrames = 120;
constexpr std::uint16_t kRamps = 256;             // 128 blocks of 8 points
constexpr std::size_t kPointsPerFrame = 128 * 8;  // the wall fills every ray

TEST(FrameHandover, ReaderThreadTakesFramesWhileThePipelinePublishes) {
  sim::SensorSimulatorConfig config;
  config.ramps_per_frame = kRamps;
  config.azimuth_fov_deg = 40.0f;
  config.first_frame_count = 1;
  sim::SensorSimulator simulator(testing::wall_and_ball(), config);

  auto [tx, rx] = make_channel<ReceiverBatch>(kFrames * (kRamps / 32 + 2));
  auto [assembler, reader] = FrameAssembler::create(true);
  PointsPipeline pipeline(std::move(rx), testing::make_bridge(simulator), SpatialOutlierFilter({0.25f, 0.25f, 0}),
                          std::nullopt, std::move(assembler));

  std::atomic<bool> pipeline_done{false};
  std::atomic<bool> reader_failed{false};
  std::uint32_t last_index = 0;
  std::thread consumer([&] {
    HalvexFrameWrapper frame;
    bool first = true;
    for (;;) {
      const bool finished = pipeline_done.load();
      while (reader.try_update_latest(frame)) {
        const bool ordered = first || frame.header.frame_index > last_index;
        const bool complete = frame.points.size() == kPointsPerFrame &&
                              frame.header.message_type == MessageType::HalvexFrame &&
                              frame.points.back().nanosecs_since_frame == (kRamps - 2) * 16384;
        if (!ordered || !complete) reader_failed = true;
        last_index = frame.header.frame_index;
        first = false;
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });

  Runtime runtime(2);
  TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> { co_await pipeline.run(); });
  {
    ChannelSink sink(tx);
    testing::SensorFeed feed(simulator, sink);
    for (unsigned k = 0; k < kFrames; ++k) feed.frame();
    tx.release();
  }
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(120)));
  EXPECT_FALSE(task.exception());
  pipeline_done = true;
  consumer.join();

  EXPECT_FALSE(reader_failed.load());
  // Index of the last frame: the first frame is 0, the others follow the
  // sensor's frame counter.
  EXPECT_EQ(last_index, kFrames);
  EXPECT_EQ(reader.frames_published(), kFrames);
  EXPECT_EQ(reader.frames_read() + reader.frames_dropped(), kFrames);
  EXPECT_GE(reader.frames_read(), 1u);
}

TEST(FrameHandover, QueueGivesAStallingReaderEveryFrameInOrder) {
  sim::SensorSimulatorConfig config;
  config.ramps_per_frame = kRamps;
  config.azimuth_fov_deg = 40.0f;
  config.first_frame_count = 1;
  sim::SensorSimulator simulator(testing::wall_and_ball(), config);

  auto [tx, rx] = make_channel<ReceiverBatch>(kFrames * (kRamps / 32 + 2));
  // Deep enough for the whole run: the pipeline may finish before the reader starts.
  auto [assembler, reader] = FrameAssembler::create(true, FrameHandover::queue(kFrames));
  PointsPipeline pipeline(std::move(rx), testing::make_bridge(simulator), SpatialOutlierFilter({0.25f, 0.25f, 0}),
                          std::nullopt, std::move(assembler));

  std::atomic<bool> pipeline_done{false};
  std::vector<std::uint32_t> indices;
  bool all_complete = true;
  std::thread consumer([&] {
    HalvexFrameWrapper frame;
    for (;;) {
      const bool finished = pipeline_done.load();
      while (reader.try_update_latest(frame)) {
        all_complete = all_complete && frame.points.size() == kPointsPerFrame &&
                       frame.points.back().nanosecs_since_frame == (kRamps - 2) * 16384;
        indices.push_back(frame.header.frame_index);
        // Stall in bursts while the pipeline keeps publishing.
        if (indices.size() % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });

  Runtime runtime(2);
  TaskHandle task = runtime.spawn([&]() -> asio::awaitable<void> { co_await pipeline.run(); });
  {
    ChannelSink sink(tx);
    testing::SensorFeed feed(simulator, sink);
    for (unsigned k = 0; k < kFrames; ++k) feed.frame();
    tx.release();
  }
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(120)));
  EXPECT_FALSE(task.exception());
  pipeline_done = true;
  consumer.join();

  EXPECT_TRUE(all_complete);
  ASSERT_EQ(indices.size(), kFrames) << "every frame taken";
  const auto counts = reader.queue_counts();
  ASSERT_TRUE(counts);
  // As through the slot: every frame carries the sensor's frame counter, one
  // by one from the first.
  for (std::size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], i + 1) << "position " << i;
  EXPECT_EQ(counts->index_gaps, 0u);
  EXPECT_EQ(counts->overflowed, 0u);
  EXPECT_EQ(reader.frames_dropped(), 0u);
  EXPECT_EQ(reader.frames_read(), kFrames);
}

}  // namespace
}  // namespace halvex::peltra
