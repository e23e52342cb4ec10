// Frame assembly of the points client: boundaries, sequence counting,
// filtering, header rules and the latest-frame slot, driven without sockets.
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "points/copying_frame_slot.h"
#include "points/passthrough.h"
#include "points/point_group_assembler.h"
#include "points/spn.h"
#include "sim/point_group_encoder.h"
#include "tests/points/group_fixtures.h"
#include "tests/points/log_capture.h"

namespace halvex::points {
namespace {

using sim::encode_point_group;
using testing::count_of;
using testing::framed_group;
using testing::logged_by;
using testing::uniform_group;

// Builds one assembler wired to a chosen handler, the latest-frame slot and the counters. Members
// are initialised in declaration order, so `handler` is set from `pass` or `noise_filter` before
// `assembler` binds to `*handler`; moving `handler` below `assembler` would hand it an unset
// pointer.
struct Rig {
  // The `static_cast` gives both arms of the conditional the same pointer type. With `spn` false,
  // groups go through the pass-through; with it true, they go through the noise filter.
  explicit Rig(AssemblerOptions options = {}, bool spn = false)
      : handler(spn ? static_cast<PointGroupHandler*>(&noise_filter) : &pass),
        assembler(*handler, slot, counters, options) {}

  // Feeds groups with these frame indices and consecutive sequence numbers;
  // group i carries tag i.
  void feed(std::initializer_list<std::uint32_t> frame_indices) {
    // Sequence numbers continue across calls, so two `feed` calls never repeat a number and trip
    // the gap or restart logic.
    for (std::uint32_t f : frame_indices) {
      assembler.on_group(framed_group(f, next_sequence, static_cast<std::int32_t>(next_sequence)));
      ++next_sequence;
    }
  }

  // Returns nothing when the slot holds no frame newer than the last read; otherwise it returns
  // that frame and counts one read.
  std::optional<HalvexFrameWrapper> take() {
    HalvexFrameWrapper frame;
    if (!slot.try_update_latest(frame)) return std::nullopt;
    return frame;
  }

  PassThroughProcessor pass;
  SinglePointNoiseFilter noise_filter;
  PointGroupHandler* handler;
  CopyingFrameSlot slot;
  GroupCounters counters;
  PointGroupAssembler assembler;
  std::uint32_t next_sequence = 0;
};

// Reads each point's tag as `nanosecs_since_frame / 100` and merges only adjacent equal tags. For
// example, values 200..237 followed by 300..337 give {2, 3}.
std::vector<std::int32_t> tags_of(const HalvexFrameWrapper& frame) {
  std::vector<std::int32_t> tags;
  for (const auto& p : frame.points) {
    if (tags.empty() || tags.back() != p.nanosecs_since_frame / 100) tags.push_back(p.nanosecs_since_frame / 100);
  }
  return tags;
}

// Trace: groups 0 and 1 carry index 5 and are discarded. Group 2 opens frame 6, group 3 joins it,
// and group 4 (index 7) closes it. That makes two groups of 32 points, hence 64 points with tags 2
// and 3.
TEST(Assembler, FrameBoundariesWithThePassThrough) {
  Rig rig;
  rig.feed({5, 5, 6});
  EXPECT_FALSE(rig.take()) << "the frame of index 5 is discarded: it may have started before we joined";
  rig.feed({6, 7});
  const auto frame = rig.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.frame_index, 6u);
  EXPECT_EQ(frame->points.size(), 64u);
  EXPECT_EQ(tags_of(*frame), (std::vector<std::int32_t>{2, 3}));
  // Block 0 to 3, point 0 to 7 within each block.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(frame->points[i].nanosecs_since_frame % 100, (i / 8) * 10 + i % 8);
  EXPECT_FALSE(rig.take()) << "nothing is published for 7 until another index arrives";
  // Group 4 alone is the frame being built, so it holds 32 points.
  EXPECT_EQ(rig.assembler.frame_in_progress().points.size(), 32u);
  // Group 5 joins frame 7, and group 6 (index 8) closes it, so the frame holds groups 4 and 5.
  rig.feed({7, 8});
  const auto seven = rig.take();
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->header.frame_index, 7u);
  EXPECT_EQ(tags_of(*seven), (std::vector<std::int32_t>{4, 5}));
}

// The filter holds each group back until the next one arrives. After {5,5,6,6,7}, group 4 (index
// 7) has not reached the assembler, so frame 6 is still open. The extra 7 releases group 4, and
// that closes frame 6.
TEST(Assembler, TheNoiseFilterSeesBoundariesOneGroupLater) {
  Rig rig({}, /*spn=*/true);
  rig.feed({5, 5, 6, 6, 7});
  EXPECT_FALSE(rig.take()) << "the group of index 7 is still held by the filter";
  rig.feed({7});
  const auto frame = rig.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.frame_index, 6u);
  EXPECT_EQ(tags_of(*frame), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(frame->points.size(), 64u) << "similar points all survive";
}

// Frame 9 is discarded. Groups 1 and 2 form frame 3, and the return to index 9 closes it, so a
// falling index counts as a boundary just as a rising one does.
TEST(Assembler, FrameIndexChangeInEitherDirectionIsABoundary) {
  Rig rig;
  rig.feed({9, 3, 3, 9});
  const auto frame = rig.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.frame_index, 3u);
  EXPECT_EQ(frame->points.size(), 64u);
}

// `dropped` is the expected gap total in the counters, and `warnings` is the expected number of
// "Dropped" log lines.
struct SequenceCase {
  const char* name;
  std::vector<std::uint32_t> sequence;
  std::uint64_t dropped;
  int warnings;
};

// Expected gaps: 11→14 misses 12 and 13 (2), and 1→3→6 misses 1 plus 2 (3). Backward jumps and
// repeats count nothing. Across the wrap, 0xffffffff→2 misses 0 and 1 (2), while 0xfffffffe→1 is
// expected to count nothing.
TEST(Assembler, SequenceGapsAndRestarts) {
  const SequenceCase cases[] = {
      {"gap of two", {10, 11, 14}, 2, 1},
      {"two gaps", {1, 3, 6}, 3, 2},
      {"sender restarted", {14, 3}, 0, 0},
      {"repeated", {7, 7, 8}, 0, 0},
      {"wrapped in order", {0xffffffffu, 0}, 0, 0},
      {"gap right after the wrap", {0xffffffffu, 2}, 2, 1},
      {"gap across the wrap counts nothing", {0xfffffffeu, 1}, 0, 0},
  };
  for (const SequenceCase& c : cases) {
    Rig rig;
    const std::string log = logged_by([&] {
      for (std::uint32_t s : c.sequence) rig.assembler.on_group(framed_group(1, s));
    });
    // The groups are fed again outside `logged_by`. The expectations below, with `processed` equal
    // to one pass, show that the capture run leaves this rig's counters untouched.
    for (std::uint32_t s : c.sequence) rig.assembler.on_group(framed_group(1, s));
    EXPECT_EQ(rig.counters.dropped.load(), c.dropped) << c.name;
    // Every group counts as processed, including repeats and those after a restart.
    EXPECT_EQ(rig.counters.processed.load(), c.sequence.size()) << c.name;
    EXPECT_EQ(count_of(log, "WARN  points_client::points_client] Dropped "), c.warnings) << c.name << "\n" << log;
  }
}

// 11→14 misses 2 and gives a total of 2; 14→20 misses 15..19, which is 5, and brings the total to
// 7.
TEST(Assembler, SequenceWarningCarriesTheGapAndTheTotal) {
  const std::string log = logged_by([] {
    Rig rig;
    for (std::uint32_t s : {10u, 11u, 14u, 20u}) rig.assembler.on_group(framed_group(1, s));
  });
  EXPECT_NE(log.find("Dropped 2 PointGroup messages (2 total)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropped 5 PointGroup messages (7 total)\n"), std::string::npos) << log;
}

// Frame 1 is discarded. Frame 2 is one full group of 32. Frame 3 is the all-invalid group, so it
// keeps 0 points when filtering and 32 otherwise. Frame 1 comes back with the two altered points,
// which filtering removes (32 − 2 = 30). Every group still marks a boundary even when it adds no
// points.
TEST(Assembler, FilterPointsKeepsOnlyValidPointsButEveryGroupDrivesBoundaries) {
  for (bool filter : {true, false}) {
    Rig rig(AssemblerOptions{.filter_points = filter});
    PointGroupWrapper mixed = framed_group(1, 0);
    mixed.blocks[1].points[2].drop_reason = 16;
    mixed.blocks[3].points[0].drop_reason = 0;
    rig.assembler.on_group(mixed);
    rig.assembler.on_group(framed_group(2, 1));
    PointGroupWrapper all_invalid = uniform_group(10.0f, 0.0f, 2);
    all_invalid.header.frame_index = 3;
    all_invalid.sequence_number = 2;
    rig.assembler.on_group(all_invalid);  // ends frame 2
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.frame_index, 2u);
    EXPECT_EQ(frame->points.size(), 32u);
    rig.assembler.on_group(mixed);  // frame index 1 again: ends frame 3
    frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.frame_index, 3u);
    EXPECT_EQ(frame->points.size(), filter ? 0u : 32u);
    rig.assembler.on_group(framed_group(4, 9));
    frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->points.size(), filter ? 30u : 32u);
  }
}

// Each group adds 32 points, so three groups reach 96. A fourth would make 128, which is over 100,
// so it and later groups of the frame are dropped. The warning is logged once per frame, and the
// bound resets when the next frame starts.
TEST(Assembler, AFrameThatNeverEndsStopsGrowingAtItsBound) {
  const std::string log = logged_by([] {
    Rig rig(AssemblerOptions{.filter_points = true, .use_msg_stamps = false, .max_frame_points = 100});
    rig.feed({1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4});
  });
  EXPECT_EQ(count_of(log,
                     "WARN  points_client::points_client] Frame 2 exceeds 100 points; its further points are "
                     "dropped\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "Frame 3 exceeds 100 points"), 1) << "the bound applies to each frame afresh\n" << log;

  Rig rig(AssemblerOptions{.filter_points = true, .use_msg_stamps = false, .max_frame_points = 100});
  rig.feed({1, 2, 2, 2, 2, 2, 2, 3});
  const auto frame = rig.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->points.size(), 96u) << "whole groups up to the bound";
  // Group 0 belongs to the discarded frame 1, so the kept groups are 1, 2 and 3.
  EXPECT_EQ(tags_of(*frame), (std::vector<std::int32_t>{1, 2, 3}));
}

// The sequence number equals the frame index. The nanoseconds exceed one second on purpose, to
// exercise the carry into seconds. The versions differ from each other and from the API version,
// so any mix-up between them would show.
PointGroupWrapper group_with_header(std::uint32_t frame_index) {
  PointGroupWrapper g = framed_group(frame_index, frame_index);
  HalvexHeaderWrapper& h = g.header;
  h.timestamp_seconds = 1700000000;
  h.timestamp_nanoseconds = 1'500'000'001;
  h.device_type = DeviceType::Rwn;
  h.device_number = 42;
  h.proto_version = {VersionKind::Proto, VersionSuffix::Beta, 0, 2, 7};
  h.api_version = {VersionKind::Api, VersionSuffix::Dev, 9, 9, 9};
  h.firmware_version = {VersionKind::Firmware, VersionSuffix::Rc, 3, 1, 4};
  h.hdl_version = {VersionKind::Hdl, VersionSuffix::Legacy, 2, 7, 1};
  return g;
}

// The header comes from the frame's group (index 2). The frame type and API version are set by the
// assembler instead; the group's own 9.9.9 API version is replaced. With message stamps,
// 1'500'000'001 ns carries to +1 s and 500'000'001 ns. Without them, the time is taken while the
// closing group is handled, so it must fall inside the bracket around that call.
TEST(Assembler, FrameHeaderIsTheGroupHeaderWithFrameTypeApiVersionAndTime) {
  for (bool use_msg_stamps : {true, false}) {
    Rig rig(AssemblerOptions{.filter_points = true, .use_msg_stamps = use_msg_stamps});
    rig.assembler.on_group(group_with_header(1));
    rig.assembler.on_group(group_with_header(2));
    const auto before = std::chrono::system_clock::now();
    rig.assembler.on_group(group_with_header(3));
    const auto after = std::chrono::system_clock::now();
    const auto frame = rig.take();
    ASSERT_TRUE(frame);
    const HalvexHeaderWrapper& h = frame->header;
    const HalvexHeaderWrapper g = group_with_header(2).header;
    EXPECT_EQ(h.frame_index, 2u);
    EXPECT_EQ(h.device_type, g.device_type);
    EXPECT_EQ(h.device_number, g.device_number);
    EXPECT_EQ(h.proto_version, g.proto_version);
    EXPECT_EQ(h.firmware_version, g.firmware_version);
    EXPECT_EQ(h.hdl_version, g.hdl_version);
    EXPECT_EQ(h.message_type, MessageType::HalvexFrame);
    EXPECT_EQ(h.api_version, API_VERSION);
    EXPECT_EQ(h.api_version.to_string(), "0.7.1");
    if (use_msg_stamps) {
      EXPECT_EQ(h.timestamp_seconds, 1700000001) << "whole seconds carried out of the nanoseconds";
      EXPECT_EQ(h.timestamp_nanoseconds, 500'000'001);
    } else {
      const auto stamp =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(h.timestamp_seconds) + std::chrono::nanoseconds(h.timestamp_nanoseconds)));
      EXPECT_GE(stamp, before - std::chrono::milliseconds(1));
      EXPECT_LE(stamp, after + std::chrono::milliseconds(1));
      EXPECT_GE(h.timestamp_nanoseconds, 0);
      EXPECT_LT(h.timestamp_nanoseconds, 1'000'000'000);
    }
  }
}

// Carrying the extra second into `int64` max would overflow, so both fields are expected unchanged
// rather than normalised.
TEST(Assembler, MessageTimeWhoseSecondsWouldOverflowIsKeptAsSent) {
  Rig rig(AssemblerOptions{.filter_points = true, .use_msg_stamps = true});
  PointGroupWrapper late = group_with_header(2);
  late.header.timestamp_seconds = std::numeric_limits<std::int64_t>::max();
  rig.assembler.on_group(group_with_header(1));
  rig.assembler.on_group(late);
  rig.assembler.on_group(group_with_header(3));
  const auto frame = rig.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.timestamp_seconds, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(frame->header.timestamp_nanoseconds, 1'500'000'001);
}

// The API proto version is 0.2.2. The cases expect patch and suffix differences to pass, while a
// different minor or major version warns. Two groups are fed in two frames, yet at most one
// warning line is expected.
TEST(Assembler, IncompatibleProtoVersionIsWarnedAtEachNewFrame) {
  struct Case {
    HalvexVersionWrapper version;
    bool warned;
  };
  const Case cases[] = {
      {{VersionKind::Proto, VersionSuffix::Release, 0, 2, 2}, false},
      {{VersionKind::Proto, VersionSuffix::Dev, 0, 2, 9}, false},
      {{VersionKind::Proto, VersionSuffix::Release, 0, 3, 0}, true},
      {{VersionKind::Proto, VersionSuffix::Deprecated, 1, 2, 2}, true},
  };
  for (const Case& c : cases) {
    const std::string log = logged_by([&] {
      Rig rig;
      for (std::uint32_t f : {1u, 2u}) {
        PointGroupWrapper g = framed_group(f, f);
        g.header.proto_version = c.version;
        rig.assembler.on_group(g);
      }
    });
    const std::string line = fmt::format(
        "WARN  points_client::points_client] Received incompatible proto version {} "
        "to API proto version 0.2.2\n",
        c.version.to_string());
    EXPECT_EQ(count_of(log, line), c.warned ? 1 : 0) << c.version.to_string() << "\n" << log;
  }
}

// Each of the first five datagrams is rejected without touching the counters: another message
// type, bytes that do not decode, an empty span, a point with drop reason 22, and a message cut 8
// bytes short. Only the whole, valid datagram is counted, and its 32 points go into the frame in
// progress.
TEST(Assembler, DatagramsOfOtherTypesAndUndecodableBytesAreSkippedUncounted) {
  Rig rig;
  std::vector<std::uint8_t> bytes;
  PointGroupWrapper heartbeat = framed_group(1, 0);
  heartbeat.header.message_type = MessageType::Heartbeat;
  ASSERT_TRUE(encode_point_group(heartbeat, bytes));
  rig.assembler.on_datagram(bytes);
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7};
  rig.assembler.on_datagram(garbage);
  rig.assembler.on_datagram({});
  PointGroupWrapper bad_reason = framed_group(1, 0);
  bad_reason.blocks[2].points[3].drop_reason = 22;
  ASSERT_TRUE(encode_point_group(bad_reason, bytes));
  rig.assembler.on_datagram(bytes);
  ASSERT_TRUE(encode_point_group(framed_group(1, 0), bytes));
  rig.assembler.on_datagram(std::span(bytes).first(bytes.size() - 8));  // truncated
  EXPECT_EQ(rig.counters.processed.load(), 0u);

  rig.assembler.on_datagram(bytes);
  EXPECT_EQ(rig.counters.processed.load(), 1u);
  EXPECT_EQ(rig.assembler.frame_in_progress().points.size(), 32u);
}

// Feeding 1..4 discards frame 1, publishes frames 2 and 3, and leaves frame 4 open. Frame 3
// overwrites the unread frame 2, so one read finds 3 and counts one drop. The log is captured from
// a separate rig.
TEST(LatestFrame, TwoFramesBeforeAReadCountOneDrop) {
  Rig rig;
  const std::string log = logged_by([] {
    Rig r;
    r.feed({1, 2, 3, 4});
    r.take();
  });
  EXPECT_EQ(count_of(log, "WARN  points_client::points_client] Dropped 1 frames since last read\n"), 1) << log;

  rig.feed({1, 2, 3, 4});  // publishes frames 2 and 3
  const auto frame = rig.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.frame_index, 3u);
  EXPECT_EQ(rig.slot.frames_read(), 1u);
  EXPECT_EQ(rig.slot.frames_dropped(), 1u);
}

// A read that finds nothing leaves the target as it was; index 77 survives the first call. A
// consumed frame is not offered again, whether through `try_update_latest` or `move_latest_into`.
TEST(LatestFrame, AReadWithNothingNewChangesNothing) {
  Rig rig;
  HalvexFrameWrapper target;
  target.header.frame_index = 77;
  EXPECT_FALSE(rig.slot.try_update_latest(target));
  rig.feed({1, 2, 3});
  EXPECT_TRUE(rig.slot.try_update_latest(target));
  EXPECT_FALSE(rig.slot.try_update_latest(target));
  std::vector<std::uint8_t> buffer(1 << 16);
  EXPECT_FALSE(rig.slot.move_latest_into(buffer));
  EXPECT_EQ(target.header.frame_index, 2u);
  EXPECT_EQ(rig.slot.frames_read(), 1u);
  EXPECT_EQ(rig.slot.frames_dropped(), 0u);
}

// A failed serialisation logs a warning, returns nothing, and neither consumes nor counts the
// frame. The larger buffer is pre-filled with 0xee so that any write past the returned length
// would show.
TEST(LatestFrame, MoveIntoATooSmallBufferLeavesTheFrameForALargerOne) {
  const std::string log = logged_by([] {
    Rig r;
    r.feed({1, 2, 3});
    std::vector<std::uint8_t> small(16);
    (void)r.slot.move_latest_into(small);
  });
  EXPECT_EQ(count_of(log, "WARN  points_client::points_client] Failed to serialize frame: Buffer too small\n"), 1)
      << log;

  Rig rig;
  rig.feed({1, 2, 3});
  std::vector<std::uint8_t> small(16);
  EXPECT_FALSE(rig.slot.move_latest_into(small));
  EXPECT_EQ(rig.slot.frames_read(), 0u);

  std::vector<std::uint8_t> large(1 << 16, 0xee);
  const auto written = rig.slot.move_latest_into(large);
  ASSERT_TRUE(written);
  HalvexFrameWrapper decoded;
  ASSERT_TRUE(decoded.update_from_buffer(std::span(large).first(*written)));
  EXPECT_EQ(decoded.header.frame_index, 2u);
  EXPECT_EQ(decoded.points.size(), 32u);
  EXPECT_EQ(large[*written], 0xee) << "bytes after the message are untouched";
  EXPECT_FALSE(rig.slot.move_latest_into(large));
  EXPECT_EQ(rig.slot.frames_read(), 1u);
}

// Frame i carries i % 50 points, each stamped with i. A read is whole only if the index has risen
// and both the size and every stamp match the index.
TEST(LatestFrame, ReaderAndPublisherOnTwoThreads) {
  // Frames published on one thread and taken on another: every frame is
  // either read or counted as dropped, and each read frame is whole.
  CopyingFrameSlot slot;
  constexpr int kFrames = 2000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    HalvexFrameWrapper frame;
    for (int i = 1; i <= kFrames; ++i) {
      frame.header.frame_index = static_cast<std::uint32_t>(i);
      frame.points.assign(static_cast<std::size_t>(i % 50),
                          PointDataWrapper{.point_index = static_cast<std::uint32_t>(i)});
      slot.publish(frame);
    }
    done = true;
  });
  HalvexFrameWrapper target;
  std::uint32_t last = 0;
  for (;;) {
    // `done` is loaded before the read attempt. Once it is seen true, every frame has already been
    // published, so an empty read after that means nothing is left to take; checking after the
    // read could end the loop before the last frame is taken.
    const bool finished = done.load();
    if (!slot.try_update_latest(target)) {
      if (finished) break;
      continue;
    }
    bool whole = target.header.frame_index > last && target.points.size() == target.header.frame_index % 50;
    for (const auto& p : target.points) whole = whole && p.point_index == target.header.frame_index;
    last = target.header.frame_index;
    if (!whole) {
      ADD_FAILURE() << "frame " << last << " read out of order or torn";
      break;
    }
  }
  producer.join();
  EXPECT_EQ(last, static_cast<std::uint32_t>(kFrames)) << "the last frame is always read";
  // Every published frame is either read or counted as dropped, never lost and never counted
  // twice.
  EXPECT_EQ(slot.frames_read() + slot.frames_dropped(), static_cast<std::uint64_t>(kFrames));
}

}  // namespace
}  // namespace halvex::points
