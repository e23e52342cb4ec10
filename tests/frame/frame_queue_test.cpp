// The bounded frame queue: a table of push, pop and overflow sequences with
// the frames and counters each must leave, storage reuse, and the hand-over
// between a producer thread and a consumer that stalls in bursts (built to
// run under ThreadSanitizer too).
#include "frame/frame_queue.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halvex {
namespace {

// A frame whose every point carries its index, so a torn or mixed-up frame shows.
void fill(HalvexFrameWrapper& frame, std::uint32_t index, std::size_t points) {
  frame.header.frame_index = index;
  frame.points.assign(points, PointDataWrapper{.point_index = index});
  frame.config.full_config = "frame " + std::to_string(index);
}

bool whole(const HalvexFrameWrapper& frame, std::size_t points) {
  if (frame.points.size() != points || frame.config.full_config != "frame " + std::to_string(frame.header.frame_index))
    return false;
  for (const auto& p : frame.points)
    if (p.point_index != frame.header.frame_index) return false;
  return true;
}

constexpr std::int64_t kPop = -1;

struct QueueCase {
  const char* name;
  std::size_t depth;
  std::vector<std::int64_t> ops;      // a frame index to push, or kPop
  std::vector<std::uint32_t> popped;  // the indices the pops gave, in order
  FrameQueueCounts counts;            // after all ops
};

class QueueTable : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueTable, GivesTheFramesAndCountsInOrder) {
  const QueueCase& c = GetParam();
  FrameQueue queue(c.depth);
  std::vector<std::uint32_t> popped;
  HalvexFrameWrapper producer;
  HalvexFrameWrapper consumer;
  for (const std::int64_t op : c.ops) {
    if (op == kPop) {
      consumer.header.frame_index = 999'999;
      if (queue.try_pop(consumer)) {
        EXPECT_TRUE(whole(consumer, 7)) << "frame " << consumer.header.frame_index;
        popped.push_back(consumer.header.frame_index);
      } else {
        EXPECT_EQ(consumer.header.frame_index, 999'999u) << "an empty queue leaves the target alone";
      }
      continue;
    }
    fill(producer, static_cast<std::uint32_t>(op), 7);
    queue.push(producer);
    EXPECT_TRUE(producer.points.empty() && producer.config.full_config.empty() && producer.header.frame_index == 0)
        << "the producer gets an empty frame back";
  }
  EXPECT_EQ(popped, c.popped);
  EXPECT_EQ(queue.counts(), c.counts);
}

// counts: pushed, popped, overflowed, index_gaps, waiting, depth
const QueueCase kQueueCases[] = {
    {"EmptyGivesNothing", 2, {kPop, kPop}, {}, {0, 0, 0, 0, 0, 2}},
    {"FirstInFirstOut", 3, {1, 2, 3, kPop, kPop, kPop, kPop}, {1, 2, 3}, {3, 3, 0, 0, 0, 3}},
    {"FullDropsTheOldest", 2, {1, 2, 3, 4, kPop, kPop, kPop}, {3, 4}, {4, 2, 2, 0, 0, 2}},
    {"WrapsAroundTheRing", 2, {1, kPop, 2, 3, kPop, 4, kPop, kPop}, {1, 2, 3, 4}, {4, 4, 0, 0, 0, 2}},
    {"OverflowAfterWrapKeepsOrder", 3, {1, 2, kPop, 3, 4, 5, kPop, kPop, kPop}, {1, 3, 4, 5}, {5, 4, 1, 0, 0, 3}},
    {"DepthZeroHoldsOne", 0, {1, 2, kPop, kPop}, {2}, {2, 1, 1, 0, 0, 1}},
    {"WaitingFramesAreCounted", 4, {1, 2, 3, kPop}, {1}, {3, 1, 0, 0, 2, 4}},
    {"IndexGapsAreFramesLostBeforeTheQueue",
     4,
     {5, 6, 9, 10, kPop, kPop, kPop, kPop},
     {5, 6, 9, 10},
     {4, 4, 0, 2, 0, 4}},
    {"ALowerIndexIsARestartNotAGap", 4, {7, 8, 0, 1, kPop, kPop, kPop, kPop}, {7, 8, 0, 1}, {4, 4, 0, 0, 0, 4}},
    {"OverflowAndGapAreCountedApart", 1, {1, 3, kPop}, {3}, {2, 1, 1, 1, 0, 1}},
};

INSTANTIATE_TEST_SUITE_P(FrameQueue, QueueTable, ::testing::ValuesIn(kQueueCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(FrameQueue, GapsAreJudgedByTheStreamIndexWhenGiven) {
  // A producer whose first frame carries a placeholder label (0) names the
  // stream's own index: no gap up to the next frame, a real one after it.
  FrameQueue queue(4);
  HalvexFrameWrapper frame;
  for (const auto& [label, stream_index] : {std::pair{0u, 1u}, std::pair{2u, 2u}, std::pair{5u, 5u}}) {
    fill(frame, label, 3);
    queue.push(frame, stream_index);
  }
  EXPECT_EQ(queue.counts().index_gaps, 2u);
  ASSERT_TRUE(queue.try_pop(frame));
  EXPECT_EQ(frame.header.frame_index, 0u) << "the label is the frame's own";
}

TEST(FrameQueue, FramesKeepTheirStorageOnceWarm) {
  // The ring's frames, the producer's and the consumer's circulate: once each
  // has held a full frame, every push hands the producer back a frame with
  // room for the next (so refilling it allocates nothing), and no point array
  // beyond those depth + 2 ever appears.
  constexpr std::size_t kDepth = 3;
  FrameQueue queue(kDepth);
  HalvexFrameWrapper producer;
  HalvexFrameWrapper consumer;
  std::uint32_t index = 0;
  std::set<const PointDataWrapper*> arrays;
  auto cycle = [&](std::size_t pushes, std::size_t pops, bool steady) {
    for (std::size_t i = 0; i < pushes; ++i) {
      fill(producer, ++index, 100);
      if (steady) arrays.insert(producer.points.data());
      queue.push(producer);
      if (steady) {
        EXPECT_GE(producer.points.capacity(), 100u) << "push " << index;
      }
    }
    for (std::size_t i = 0; i < pops && queue.try_pop(consumer); ++i) {
      EXPECT_TRUE(whole(consumer, 100));
      if (steady) arrays.insert(consumer.points.data());
    }
  };
  // Warm-up: each of the depth + 2 frames passes through the producer once.
  for (int i = 0; i < 3; ++i) cycle(kDepth + 2, kDepth + 2, false);
  for (std::size_t round = 0; round < 30; ++round) cycle(round % 6 + 1, round % 4 + 1, true);
  EXPECT_LE(arrays.size(), kDepth + 2);
  EXPECT_GT(queue.counts().overflowed, 0u) << "the rounds include overflows";
}

TEST(FrameQueue, ConsumerStallingInBurstsOnAnotherThread) {
  // The producer pushes at a steady pace while the consumer stalls now and
  // then: stalls shorter than the queue lose nothing, and over the whole run
  // every frame is either taken (whole, in order) or counted as overflowed.
  constexpr std::size_t kDepth = 8;
  constexpr std::uint32_t kFrames = 3000;
  FrameQueue queue(kDepth);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    HalvexFrameWrapper frame;
    for (std::uint32_t i = 1; i <= kFrames; ++i) {
      fill(frame, i, i % 40);
      queue.push(frame);
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  HalvexFrameWrapper target;
  std::vector<std::uint32_t> taken;
  taken.reserve(kFrames);
  std::uint64_t spins = 0;
  for (;;) {
    const bool finished = done.load();
    if (queue.try_pop(target)) {
      if (!whole(target, target.header.frame_index % 40)) {
        ADD_FAILURE() << "frame " << target.header.frame_index << " torn";
        break;
      }
      taken.push_back(target.header.frame_index);
      // A burst of stalls: the queue absorbs what arrives meanwhile.
      if (taken.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (finished) break;
    if (++spins % 64 == 0) std::this_thread::yield();
  }
  producer.join();
  const FrameQueueCounts counts = queue.counts();
  EXPECT_EQ(counts.pushed, kFrames);
  EXPECT_EQ(counts.popped, taken.size());
  EXPECT_EQ(counts.popped + counts.overflowed, kFrames) << "every frame taken or counted";
  EXPECT_EQ(counts.index_gaps, 0u);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), kFrames) << "the newest frame is never the one dropped";
  std::uint64_t skipped = taken.front() - 1;
  for (std::size_t i = 1; i < taken.size(); ++i) {
    ASSERT_GT(taken[i], taken[i - 1]) << "out of order";
    skipped += taken[i] - taken[i - 1] - 1;
  }
  EXPECT_EQ(skipped, counts.overflowed) << "the frames missing are exactly those counted";
}

}  // namespace
}  // namespace halvex
