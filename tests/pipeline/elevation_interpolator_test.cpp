// Elevation interpolator: validation, delay and flushing, neighbour choice,
// thresholds and the conditions that leave a row unfilled.
#include "peltra/pipeline/elevation_interpolator.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/pipeline/test_support.h"

namespace halvex::peltra {
namespace {

using testing::block_at;
using testing::kinds;

// A block at one switch setting: channel j holds row 32 j + 2 s.
PointBlock block(unsigned switch_setting, std::uint16_t ramp_count, std::uint8_t mirror_dir = 1, float range = 10.0f,
                 float radial_vel = 1.0f) {
  // Every point starts valid, at the same range and velocity, so any pair of neighbours agrees
  // unless a test changes them. Channel j covers the even rows 32 j to 32 j + 30 as the switch
  // setting runs from 0 to 15: channel 2 at switch 1 is row 66, and channel 7 at switch 15 is row
  // 254, which still fits the byte.
  PointBlock b;
  b.ramp_count = ramp_count;
  b.mirror_dir = mirror_dir;
  for (unsigned j = 0; j < 8; ++j) {
    Point& p = b.points[j];
    p.range = range;
    p.radial_vel = radial_vel;
    p.reflectance = 0.5f;
    p.snr = 50.0f;
    p.azimuth = 0.1f;
    // Channel 2 gets -0.4, the elevation that FillsFromAgreeingNeighbours expects on its filled
    // point.
    p.elevation = -0.2f * static_cast<float>(j);
    p.azimuth_idx = 3;
    p.elevation_idx = static_cast<std::uint8_t>(32 * j + 2 * switch_setting);
    p.drop_reason = DspDropReason::Valid;
  }
  return b;
}

// The defaults, 5 m in range and 0.25 m/s in velocity, are the limits that the UnfillableRow cases
// probe exactly.
ElevationInterpolator make(std::vector<std::uint8_t> rows, float range = 5.0f, float doppler = 0.25f) {
  Result<ElevationInterpolator> made = ElevationInterpolator::create(ElevationInterpConfig{range, doppler, rows});
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

MissingRows rows(std::initializer_list<std::uint8_t> list) {
  MissingRows m;
  for (std::uint8_t e : list) m.insert(e);
  return m;
}

// Rows must be even and may not be 0 or 254. The first bad entry in list order is the one
// reported: {66, 255, 0} names 255 rather than 0, and {254, 3} names the boundary rather than the
// odd 3. validate() and create() must report the same message.
TEST(ElevationInterpConfig, ValidatesEveryEntryInOrder) {
  struct Case {
    std::vector<std::uint8_t> rows;
    const char* error;  // null: valid
  } cases[] = {
      {{}, nullptr},
      {{2, 66, 128, 252}, nullptr},
      {{3}, "Elevation index 3 must be even"},
      {{0}, "Cannot interpolate elevation index 0 (boundary)"},
      {{254}, "Cannot interpolate elevation index 254 (boundary)"},
      {{66, 255, 0}, "Elevation index 255 must be even"},
      {{254, 3}, "Cannot interpolate elevation index 254 (boundary)"},
  };
  for (const Case& c : cases) {
    const ElevationInterpConfig config{5.0f, 0.25f, c.rows};
    const Status valid = config.validate();
    const Result<ElevationInterpolator> made = ElevationInterpolator::create(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid.ok());
      EXPECT_TRUE(made.ok());
    } else {
      ASSERT_FALSE(valid.ok());
      EXPECT_EQ(valid.error().message(), c.error);
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
}

// Filling a block needs the block after it, so two blocks are held. Output begins on the third
// input, and that output is the first block (ramp 0). An end of frame flushes both held blocks in
// order, followed by the end itself.
TEST(ElevationInterpolator, DelaysByTwoAndFlushesAtFrameEnd) {
  ElevationInterpolator interp = make({66});
  EXPECT_TRUE(interp.process(block(0, 0)).empty());
  EXPECT_TRUE(interp.process(block(1, 2)).empty());
  // Taken by reference and read before the next call to process.
  const MessageList& third = interp.process(block(2, 4));
  ASSERT_EQ(kinds(third), "P");
  EXPECT_EQ(block_at(third, 0).ramp_count, 0);
  const MessageList& end = interp.process(EndOfFrame{4});
  ASSERT_EQ(kinds(end), "PPE");
  EXPECT_EQ(block_at(end, 0).ramp_count, 2);
  EXPECT_EQ(block_at(end, 1).ramp_count, 4);
  EXPECT_EQ(std::get<EndOfFrame>(end[2]).frame_index, 4u);
  // Both slots are empty again.
  EXPECT_EQ(kinds(interp.process(EndOfFrame{5})), "E");
}

// The filled values are the means of the two neighbours: range (10 + 10.4) / 2 = 10.2, velocity
// 1.05, reflectance 0.3 and snr 50. The range gap of 0.4 is under 5 and the velocity gap of 0.1 is
// under 0.25. The ramp counts 10, 12 and 14 step by 2.
TEST(ElevationInterpolator, FillsFromAgreeingNeighbours) {
  // Row 66 is channel 2 at switch 1, between rows 64 and 68.
  PointBlock prev = block(0, 10);
  PointBlock next = block(2, 14);
  prev.points[2].range = 10.0f;
  prev.points[2].radial_vel = 1.0f;
  prev.points[2].reflectance = 0.2f;
  prev.points[2].snr = 40.0f;
  next.points[2].range = 10.4f;
  next.points[2].radial_vel = 1.1f;
  next.points[2].reflectance = 0.4f;
  next.points[2].snr = 60.0f;

  PointBlock current = block(1, 12);
  current.points[2].range = 99.0f;  // its own measurement never survives
  // A listed row is filled even though its own point is dropped; channel 3 (row 98) is not listed,
  // so its drop reason stays.
  current.points[2].drop_reason = DspDropReason::RangeBoundsExceeded;
  current.points[3].drop_reason = DspDropReason::InvalidPeakSnrThreshold;  // an unlisted row is left alone

  ElevationInterpolator interp = make({66});
  interp.process(prev);
  interp.process(current);
  interp.process(next);
  const MessageList& out = interp.process(EndOfFrame{0});
  ASSERT_EQ(kinds(out), "PPE");
  const Point& filled = block_at(out, 0).points[2];
  EXPECT_EQ(filled.drop_reason, DspDropReason::Valid);
  EXPECT_FLOAT_EQ(filled.range, 10.2f);
  EXPECT_FLOAT_EQ(filled.radial_vel, 1.05f);
  EXPECT_FLOAT_EQ(filled.reflectance, 0.3f);
  EXPECT_FLOAT_EQ(filled.snr, 50.0f);
  EXPECT_EQ(filled.elevation_idx, 66);
  EXPECT_EQ(filled.azimuth_idx, 3);
  EXPECT_FLOAT_EQ(filled.elevation, -0.4f);
  EXPECT_FLOAT_EQ(filled.azimuth, 0.1f);
  EXPECT_EQ(block_at(out, 0).points[3].drop_reason, DspDropReason::InvalidPeakSnrThreshold);
  // Every other channel passes through with its own measurement unchanged.
  for (unsigned j : {0u, 1u, 4u, 5u, 6u, 7u}) {
    const Point& p = block_at(out, 0).points[j];
    EXPECT_EQ(p.range, current.points[j].range);
    EXPECT_EQ(p.radial_vel, current.points[j].radial_vel);
    EXPECT_EQ(p.drop_reason, current.points[j].drop_reason);
  }
}

// The neighbour blocks of a sweep at switch `s`: ascending switch settings
// for mirror direction 1, descending otherwise. Previous-block points carry
// their channel in `reflectance` (x2), next-block points in `snr` (x2), so
// the filled point's reflectance and snr name the channels chosen.
struct Choice {
  unsigned switch_setting;
  std::uint8_t mirror_dir;
  unsigned channel;
  // The channel in the previous block that supplies the neighbour row; the next field gives the
  // channel in the next block.
  unsigned expected_prev_channel;
  unsigned expected_next_channel;
};

class NeighbourChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(NeighbourChoice, FollowsMirrorDirectionAcrossChannels) {
  const Choice c = GetParam();
  const unsigned s = c.switch_setting;
  // (s + 15) % 16 is s - 1 modulo 16. With mirror direction 1 and s = 0, the previous block is at
  // switch 15 and the next at switch 1; direction 0 swaps them.
  const unsigned prev_s = c.mirror_dir == 1 ? (s + 15) % 16 : (s + 1) % 16;
  const unsigned next_s = c.mirror_dir == 1 ? (s + 1) % 16 : (s + 15) % 16;
  PointBlock prev = block(prev_s, 100, c.mirror_dir);
  PointBlock current = block(s, 102, c.mirror_dir);
  PointBlock next = block(next_s, 104, c.mirror_dir);
  for (unsigned j = 0; j < 8; ++j) {
    // The filled reflectance is (2 j + 0) / 2 = j, which names the previous block's channel; snr
    // names the next block's channel in the same way.
    prev.points[j].reflectance = 2.0f * static_cast<float>(j);
    prev.points[j].snr = 0.0f;
    next.points[j].reflectance = 0.0f;
    next.points[j].snr = 2.0f * static_cast<float>(j);
  }
  const auto row = static_cast<std::uint8_t>(32 * c.channel + 2 * s);
  // Called directly with both neighbours, with no two-block delay in between.
  interpolate(current, &prev, &next, rows({row}), InterpolationThresholds{5.0f, 0.25f});
  const Point& p = current.points[c.channel];
  ASSERT_EQ(p.drop_reason, DspDropReason::Valid) << int{row};
  EXPECT_EQ(p.reflectance, static_cast<float>(c.expected_prev_channel));
  EXPECT_EQ(p.snr, static_cast<float>(c.expected_next_channel));
}

// For row 64 in direction 1, the previous block (switch 15) holds row 62 in channel 1 and the next
// block (switch 1) holds row 66 in channel 2. In direction 0 the blocks swap. Row 224 takes row
// 222 from channel 6 at switch 15. Row 30 in direction 0 takes row 32 from channel 1 of the
// switch-0 block and row 28 from channel 0 of the switch-14 block.
INSTANTIATE_TEST_SUITE_P(Cases, NeighbourChoice,
                         ::testing::Values(
                             // Row 64 (channel 2, switch 0): row 62 is channel 1's switch 15.
                             Choice{0, 1, 2, 1, 2}, Choice{0, 0, 2, 2, 1},
                             // Row 94 (channel 2, switch 15): row 96 is channel 3's switch 0.
                             Choice{15, 1, 2, 2, 3}, Choice{15, 0, 2, 3, 2},
                             // Inside a channel's range both neighbours are on the same channel.
                             Choice{7, 1, 5, 5, 5}, Choice{7, 0, 5, 5, 5},
                             // The outermost channels.
                             Choice{0, 1, 7, 6, 7}, Choice{15, 0, 0, 1, 0}));

// Row 62 is channel 1 at switch 15 with range 20, and row 66 is channel 2 at switch 1 with range
// 21. They are 1 m apart, and their mean is 20.5.
TEST(ElevationInterpolator, TakesRow62FromChannelOneOfThePreviousBlock) {
  PointBlock prev = block(15, 8);
  PointBlock current = block(0, 10);
  PointBlock next = block(1, 12);
  prev.points[1].range = 20.0f;  // row 62
  next.points[2].range = 21.0f;  // row 66
  interpolate(current, &prev, &next, rows({64}), InterpolationThresholds{5.0f, 0.25f});
  EXPECT_EQ(current.points[2].drop_reason, DspDropReason::Valid);
  EXPECT_FLOAT_EQ(current.points[2].range, 20.5f);
}

struct Unfillable {
  const char* name;
  // Changes the neighbour blocks so that exactly one condition for filling fails.
  void (*spoil)(PointBlock& prev, PointBlock& next);
};

class UnfillableRow : public ::testing::TestWithParam<Unfillable> {};

// The baseline neighbours would fill row 66. After spoil runs, the point is marked and keeps
// block()'s range of 10 rather than the mean, and channel 1 is not touched.
TEST_P(UnfillableRow, IsMarkedInvalidInterpolation) {
  PointBlock prev = block(0, 10);
  PointBlock current = block(1, 12);
  PointBlock next = block(2, 14);
  prev.points[2].range = 10.0f;
  next.points[2].range = 10.4f;
  GetParam().spoil(prev, next);
  interpolate(current, &prev, &next, rows({66}), InterpolationThresholds{5.0f, 0.25f});
  EXPECT_EQ(current.points[2].drop_reason, DspDropReason::InvalidInterpolation);
  EXPECT_EQ(current.points[2].range, 10.0f);  // left as it was
  EXPECT_EQ(current.points[1].drop_reason, DspDropReason::Valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfillableRow,
    ::testing::Values(Unfillable{"ranges_too_far_apart", [](PointBlock&, PointBlock& n) { n.points[2].range = 15.0f; }},
                      Unfillable{"ranges_apart_by_exactly_the_limit",
                                 [](PointBlock& p, PointBlock& n) {
                                   // A range gap of exactly 5 is refused, so the gap must be
                                   // strictly below the limit; velocities follow the same rule
                                   // with 1.25 - 1.0 = 0.25.
                                   p.points[2].range = 10.0f;
                                   n.points[2].range = 15.0f;
                                 }},
                      Unfillable{"velocities_apart_by_the_limit",
                                 [](PointBlock& p, PointBlock& n) {
                                   p.points[2].radial_vel = 1.0f;
                                   n.points[2].radial_vel = 1.25f;
                                 }},
                      Unfillable{"velocity_not_a_number",
                                 [](PointBlock& p, PointBlock&) {
                                   // A NaN fails every comparison with the limit, so it can never
                                   // count as agreeing.
                                   p.points[2].radial_vel = std::numeric_limits<float>::quiet_NaN();
                                 }},
                      Unfillable{"previous_invalid",
                                 [](PointBlock& p, PointBlock&) {
                                   p.points[2].drop_reason = DspDropReason::SpatialOutlierRejection;
                                 }},
                      Unfillable{"next_invalid",
                                 [](PointBlock&, PointBlock& n) {
                                   // Both neighbours must be Valid; a neighbour that a previous
                                   // fill marked does not count.
                                   n.points[2].drop_reason = DspDropReason::InvalidInterpolation;
                                 }},
                      Unfillable{"neighbour_not_the_adjacent_row",
                                 [](PointBlock&, PointBlock& n) { n.points[2].elevation_idx = 70; }},
                      Unfillable{"gap_after", [](PointBlock&, PointBlock& n) { n.ramp_count = 16; }},
                      Unfillable{"gap_before", [](PointBlock& p, PointBlock&) { p.ramp_count = 8; }}),
    [](const auto& test) { return std::string(test.param.name); });

// 65534 + 2 wraps to 0 in the 16-bit ramp count, so the step of 2 is checked modulo 65536.
TEST(ElevationInterpolator, RampCountsWrapAround) {
  PointBlock prev = block(0, 65534);
  PointBlock current = block(1, 0);
  PointBlock next = block(2, 2);
  interpolate(current, &prev, &next, rows({66}), InterpolationThresholds{5.0f, 0.25f});
  EXPECT_EQ(current.points[2].drop_reason, DspDropReason::Valid);
}

TEST(ElevationInterpolator, NeverFillsAcrossAFrameEndOrAGap) {
  ElevationInterpolator interp = make({66});
  // Row 66 is in every block at switch 1. A frame's first block has no
  // previous block, so its row stays unfilled.
  interp.process(block(1, 2));
  interp.process(block(2, 4));
  // Only block(1, 2) holds row 66. It is emitted here with no block before it, so the row is
  // marked unfilled.
  const MessageList& first = interp.process(block(3, 6));
  ASSERT_EQ(kinds(first), "P");
  EXPECT_EQ(block_at(first, 0).points[2].drop_reason, DspDropReason::InvalidInterpolation);
  // The flush emits the blocks at ramps 4 and 6, then the end.
  EXPECT_EQ(kinds(interp.process(EndOfFrame{0})), "PPE");

  // In the middle of a run it is filled.
  interp.process(block(0, 10));
  interp.process(block(1, 12));
  interp.process(block(2, 14));
  MessageList out = interp.process(EndOfFrame{1});
  ASSERT_EQ(kinds(out), "PPE");
  EXPECT_EQ(block_at(out, 0).points[2].drop_reason, DspDropReason::Valid);

  // The last block before a gap or a frame end has no next block.
  for (const PipelineMessage& end : {PipelineMessage{RampsDropped{4}}, PipelineMessage{EndOfFrame{2}}}) {
    interp.process(block(0, 18));
    interp.process(block(1, 20));
    out = interp.process(end);
    ASSERT_EQ(kinds(out), std::string("PP") + "PDE"[end.index()]);
    EXPECT_EQ(block_at(out, 1).points[2].drop_reason, DspDropReason::InvalidInterpolation);
    EXPECT_EQ(block_at(out, 0).points[2].drop_reason, DspDropReason::Valid);  // row 64: unlisted
  }
  // out holds the output from the last pass of the loop, the EndOfFrame one.
  EXPECT_EQ(std::get<EndOfFrame>(out[2]).frame_index, 2u);
  // After a flush the slots start empty.
  EXPECT_TRUE(interp.process(block(3, 40)).empty());
  EXPECT_TRUE(interp.process(block(4, 42)).empty());
}

// The log is captured from a child process at info level; both thresholds are printed to three
// decimals.
TEST(ElevationInterpolator, LogsItsThresholds) {
  const std::string out = testing::stderr_of_child("info", [] { make({66}, 5.0f, 0.25f); });
  EXPECT_NE(out.find("INFO  peltra_pipeline::elevation_interpolator] ElevationInterpolator: range_threshold=5.000m, "
                     "doppler_threshold=0.250m/s\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace halvex::peltra
