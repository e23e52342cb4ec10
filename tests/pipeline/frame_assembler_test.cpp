// Frame assembler and latest-frame reader: frame contents and header,
// indices, filtering, publication and the dropped-frame count.
#include "peltra/pipeline/frame_assembler.h"

#include <gtest/gtest.h>

#include "frame/point.h"
#include "tests/pipeline/test_support.h"

namespace halvex::peltra {
namespace {

using testing::grid_block;

// FrameAssembler::create returns the writer and reader halves as a pair, and the second
// constructor moves each into place.
struct Assembly {
  explicit Assembly(bool filter_invalid_points = true) : Assembly(FrameAssembler::create(filter_invalid_points)) {}
  explicit Assembly(std::pair<FrameAssembler, FrameReader> made)
      : assembler(std::move(made.first)), reader(std::move(made.second)) {}

  // `blocks` grid blocks starting at `first_seq`, then an end of frame.
  void frame(unsigned first_seq, unsigned blocks, std::uint32_t end_index) {
    for (unsigned i = 0; i < blocks; ++i) assembler.process(grid_block(first_seq + i));
    assembler.process(EndOfFrame{end_index});
  }

  FrameAssembler assembler;
  FrameReader reader;
};

// Four blocks give 32 points. The header time comes from the frame's first block. RampsDropped
// neither ends the frame nor adds points.
TEST(FrameAssembler, PublishesTheBlocksOfAFrame) {
  Assembly a;
  PointBlock first = grid_block(0);
  first.timestamp_seconds = 1'700'000'000;
  first.timestamp_nanoseconds = 123'456'789;
  a.assembler.process(first);
  for (unsigned seq = 1; seq < 4; ++seq) a.assembler.process(grid_block(seq));
  a.assembler.process(RampsDropped{2});  // ignored
  a.assembler.process(EndOfFrame{0});

  HalvexFrameWrapper frame;
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  ASSERT_EQ(frame.points.size(), 32u);
  const HalvexHeaderWrapper& h = frame.header;
  EXPECT_EQ(h.timestamp_seconds, 1'700'000'000);
  EXPECT_EQ(h.timestamp_nanoseconds, 123'456'789);
  EXPECT_EQ(h.frame_index, 0u);
  EXPECT_EQ(h.message_type, MessageType::HalvexFrame);
  EXPECT_EQ(h.device_type, DeviceType::Plt);
  EXPECT_EQ(h.device_number, 0);
  EXPECT_EQ(h.proto_version, PROTO_VERSION);
  EXPECT_EQ(h.api_version, API_VERSION);
  EXPECT_EQ(h.firmware_version, HalvexVersionWrapper{});
  EXPECT_EQ(h.hdl_version, HalvexVersionWrapper{});
  EXPECT_TRUE(frame.config.full_config.empty());

  // Points in block order, then channel order, converted one by one.
  for (unsigned seq = 0; seq < 4; ++seq) {
    const PointBlock b = seq == 0 ? first : grid_block(seq);
    for (unsigned j = 0; j < 8; ++j) {
      PointDataWrapper expected;
      // Each point's offset is ramp_count × 16384 ns.
      update_point_data_from_point(b.points[j], expected, b.ramp_count * 16384);
      EXPECT_EQ(frame.points[seq * 8 + j], expected) << seq << "/" << j;
    }
  }
  EXPECT_EQ(a.assembler.frames_assembled(), 1u);
  EXPECT_EQ(a.assembler.points_assembled(), 32u);

  // A one-block frame is read before the next one is published, so nothing is dropped.
  a.frame(4, 1, 1);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 1u);
  EXPECT_EQ(frame.points.size(), 8u);
  EXPECT_EQ(a.reader.frames_read(), 2u);
  EXPECT_EQ(a.reader.frames_dropped(), 0u);
}

TEST(FrameAssembler, FrameIndexFollowsTheLastEndOfFrame) {
  Assembly a;
  // An end with no blocks before it publishes nothing and does not count as assembled, so the
  // total below is 3 and not 4.
  a.assembler.process(EndOfFrame{5});  // nothing in progress: publishes nothing
  HalvexFrameWrapper frame;
  EXPECT_FALSE(a.reader.try_update_latest(frame));
  EXPECT_EQ(a.reader.frames_published(), 0u);
  a.frame(0, 2, 6);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 6u);
  // Frames 7 to 40 were lost whole: the next frame is the one its end names.
  a.frame(2, 2, 41);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 41u);
  a.frame(4, 2, 42);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 42u);
  EXPECT_EQ(a.assembler.frames_assembled(), 3u);
}

TEST(FrameAssembler, TheFirstFrameIsTheOneItsEndNames) {
  // The client started on the sensor's frame 7: nothing told the assembler
  // so before the frame ended.
  Assembly a;
  // The header index comes from the EndOfFrame, whatever the index before it was.
  a.frame(0, 2, 7);
  HalvexFrameWrapper frame;
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 7u);
  a.frame(2, 2, 8);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 8u);
}

TEST(FrameAssembler, PointTimeAndIndex) {
  Assembly a;
  PointBlock b = grid_block(0);
  b.ramp_count = 100;
  b.points[5].azimuth_idx = 3;
  b.points[5].elevation_idx = 254;
  a.assembler.process(b);
  a.assembler.process(EndOfFrame{0});
  HalvexFrameWrapper frame;
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  ASSERT_EQ(frame.points.size(), 8u);
  // 100 ramps × 16384 ns = 1,638,400 ns. The point index is azimuth × 4096 + elevation, so 3 ×
  // 4096 + 254 = 12,542.
  for (const PointDataWrapper& p : frame.points) EXPECT_EQ(p.nanosecs_since_frame, 1'638'400);
  EXPECT_EQ(frame.points[5].point_index, 3u * 4096 + 254);
  // The last ramp of a frame still fits the 32-bit field.
  b.ramp_count = 65535;
  a.assembler.process(b);
  a.assembler.process(EndOfFrame{1});
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  // 65535 × 16384 = 1,073,725,440 ns, which is below 2^31 - 1.
  EXPECT_EQ(frame.points[0].nanosecs_since_frame, 65535 * 16384);
}

// With filtering, the all-invalid block adds no points and the mixed block adds 7. Without it, all
// 16 are kept, and the mixed block's point 3 lands at 8 + 3 = 11.
TEST(FrameAssembler, LeavesOutInvalidPointsUnlessToldToKeepThem) {
  PointBlock invalid = grid_block(0);
  invalid.timestamp_seconds = 77;
  for (Point& p : invalid.points) p.drop_reason = DspDropReason::RangeBoundsExceeded;
  PointBlock mixed = grid_block(1);
  mixed.points[3].drop_reason = DspDropReason::SpatialOutlierRejection;

  for (bool filter : {true, false}) {
    Assembly a(filter);
    a.assembler.process(invalid);
    a.assembler.process(mixed);
    a.assembler.process(EndOfFrame{0});
    HalvexFrameWrapper frame;
    ASSERT_TRUE(a.reader.try_update_latest(frame));
    // The all-invalid block still starts the frame.
    EXPECT_EQ(frame.header.timestamp_seconds, 77);
    if (filter) {
      ASSERT_EQ(frame.points.size(), 7u);
      for (const PointDataWrapper& p : frame.points) EXPECT_TRUE(p.valid());
    } else {
      ASSERT_EQ(frame.points.size(), 16u);
      EXPECT_EQ(frame.points[0].drop_reason, 21);   // otherReason
      EXPECT_EQ(frame.points[11].drop_reason, 16);  // spatialOutlierRejection
      EXPECT_TRUE(frame.points[12].valid());
    }
  }
}

TEST(FrameReader, TakesOnlyUnreadFramesAndCountsDrops) {
  Assembly a;
  HalvexFrameWrapper frame;
  EXPECT_FALSE(a.reader.try_update_latest(frame));

  a.frame(0, 3, 0);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.points.size(), 24u);

  // A second call without a new frame leaves the target untouched.
  frame.header.device_number = 9;
  const HalvexFrameWrapper before = frame;
  EXPECT_FALSE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame, before);

  // Two frames before the next call: the newer is returned, one is dropped.
  a.frame(3, 2, 1);
  a.frame(5, 1, 2);
  // Frames 1 and 2 were both published before this read. Only frame 2 (one block, 8 points) is
  // returned, and frame 1 counts as dropped.
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 2u);
  EXPECT_EQ(frame.points.size(), 8u);
  EXPECT_EQ(a.reader.frames_dropped(), 1u);

  // Four more with only the last read: three dropped.
  for (unsigned i = 0; i < 4; ++i) a.frame(10 + i, 1 + i, 3 + i);
  ASSERT_TRUE(a.reader.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 6u);
  EXPECT_EQ(frame.points.size(), 32u);
  EXPECT_EQ(a.reader.frames_dropped(), 4u);
  EXPECT_EQ(a.reader.frames_read(), 3u);
  EXPECT_EQ(a.reader.frames_published(), 7u);
}

TEST(FrameReader, RecycledStorageNeverLeaksIntoTheNextFrame) {
  Assembly a;
  HalvexFrameWrapper frame;
  frame.config.full_config = "caller's old text";
  frame.points.resize(500);
  frame.header.frame_index = 1234;
  a.frame(0, 2, 0);
  ASSERT_TRUE(a.reader.try_update_latest(frame));  // the old content goes back to the slot
  EXPECT_TRUE(frame.config.full_config.empty());
  // The old frame and a fresh one are passed in turn. Both must come back with only the new
  // frame's contents, whatever the caller left in the storage.
  for (std::uint32_t k = 1; k < 6; ++k) {
    a.frame(10 * k, k, k);
    HalvexFrameWrapper fresh;
    ASSERT_TRUE(a.reader.try_update_latest(k % 2 ? frame : fresh));
    const HalvexFrameWrapper& got = k % 2 ? frame : fresh;
    EXPECT_EQ(got.header.frame_index, k);
    EXPECT_EQ(got.header.message_type, MessageType::HalvexFrame);
    EXPECT_TRUE(got.config.full_config.empty());
    ASSERT_EQ(got.points.size(), 8u * k);
    // The expected value gives grid_block(seq) a ramp count of 2·seq: for k = 3 the first block is
    // seq 30, so the offset is 60 × 16384 ns.
    EXPECT_EQ(got.points[0].nanosecs_since_frame, 2 * 10 * static_cast<std::int32_t>(k) * 16384);
  }
}

// Frames 3 (16 points) and 4 (8 points) are both published before one read, which drops frame 3.
// The block that is never ended is left out of the totals of 2 frames and 24 points logged at
// shutdown.
TEST(FrameAssembler, DiscardsTheFrameInProgressAndLogsTotals) {
  const std::string out = testing::stderr_of_child("peltra_pipeline=trace", [] {
    Assembly a;
    a.frame(0, 2, 3);
    a.frame(2, 1, 4);
    HalvexFrameWrapper frame;
    a.reader.try_update_latest(frame);
    a.assembler.process(grid_block(3));  // never ends
  });
  EXPECT_NE(out.find("TRACE peltra_pipeline::frame_assembler] Frame 3 assembled: 16 points\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("] Frame 4 assembled: 8 points\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN  peltra_pipeline::frame_assembler] Dropped 1 frames since last read\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO  peltra_pipeline::frame_assembler] FrameAssembler shutting down\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("]   Total frames assembled: 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("]   Total points assembled: 24\n"), std::string::npos) << out;
  // Moved-from halves stay silent: one summary only.
  EXPECT_EQ(out.find("shutting down"), out.rfind("shutting down")) << out;
}

}  // namespace
}  // namespace halvex::peltra
