// Spatial outlier filter: delay, neighbour rules, gaps, frame ends, report.
#include "peltra/pipeline/spatial_outlier_filter.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pipeline/test_support.h"

namespace halvex::peltra {
namespace {

using testing::block_at;
using testing::grid_block;
using testing::kinds;

SpatialOutlierConfig config(std::uint8_t min_neighbors, float range = 0.25f, float doppler = 0.25f) {
  return SpatialOutlierConfig{range, doppler, min_neighbors};
}

// Feeds `blocks` and then an end of frame; returns every block output, in order.
std::vector<PointBlock> run_frame(SpatialOutlierFilter& filter, const std::vector<PointBlock>& blocks) {
  std::vector<PointBlock> out;
  auto collect = [&](const MessageList& list) {
    list.for_each([&](const PipelineMessage& m) {
      if (const auto* b = std::get_if<PointBlock>(&m)) out.push_back(*b);
    });
  };
  for (const PointBlock& b : blocks) collect(filter.process(b));
  const MessageList& end = filter.process(EndOfFrame{0});
  EXPECT_EQ(kinds(end).back(), 'E');
  collect(end);
  return out;
}

// Blocks with only channel 0 valid, the others marked invalid.
PointBlock single_point_block(unsigned seq, float range, float radial_vel = 0.0f) {
  PointBlock b = grid_block(seq, range, radial_vel);
  for (unsigned j = 1; j < 8; ++j) b.points[j].drop_reason = DspDropReason::InvalidPeakSnrThreshold;
  return b;
}

TEST(SpatialOutlierFilter, DelaysEveryBlockBy18) {
  SpatialOutlierFilter filter(config(0));
  for (unsigned seq = 0; seq < 60; ++seq) {
    const MessageList& out = filter.process(grid_block(seq));
    if (seq < 18) {
      EXPECT_TRUE(out.empty()) << seq;
    } else {
      ASSERT_EQ(kinds(out), "P") << seq;
      EXPECT_EQ(block_at(out, 0).ramp_count, 2 * (seq - 18));
      for (const Point& p : block_at(out, 0).points) EXPECT_TRUE(p.valid());
    }
  }
  EXPECT_EQ(filter.points_validated(), 42u * 8);
  EXPECT_EQ(filter.points_rejected(), 0u);
}

TEST(SpatialOutlierFilter, KeepsASurfaceAndRejectsIsolatedNoise) {
  SpatialOutlierFilter filter(config(2));
  std::vector<PointBlock> blocks;
  for (unsigned seq = 0; seq < 64; ++seq) blocks.push_back(grid_block(seq, 20.0f, 1.0f));
  blocks[30].points[4].range = 55.0f;       // a lone false detection
  blocks[41].points[6].radial_vel = -7.0f;  // one that differs only in velocity
  const std::vector<PointBlock> out = run_frame(filter, blocks);
  ASSERT_EQ(out.size(), blocks.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].ramp_count, blocks[i].ramp_count);
    for (unsigned j = 0; j < 8; ++j) {
      const bool noise = (i == 30 && j == 4) || (i == 41 && j == 6);
      EXPECT_EQ(out[i].points[j].drop_reason, noise ? DspDropReason::SpatialOutlierRejection : DspDropReason::Valid)
          << i << "/" << j;
      // Everything but the reason passes unchanged.
      EXPECT_EQ(out[i].points[j].range, blocks[i].points[j].range);
    }
  }
  EXPECT_EQ(filter.points_rejected(), 2u);
  EXPECT_EQ(filter.points_validated(), 64u * 8 - 2);
}

struct NeighbourCase {
  const char* name;
  float range_delta;
  float doppler_delta;
  int azimuth_delta;
  int elevation_delta;
  DspDropReason neighbour_reason;
  bool counts;
};

class SpatialNeighbour : public ::testing::TestWithParam<NeighbourCase> {};

// One valid point with a single candidate neighbour in the next block.
TEST_P(SpatialNeighbour, CountsOnlyCloseValidNeighbours) {
  const NeighbourCase c = GetParam();
  SpatialOutlierFilter filter(config(1, 0.25f, 0.5f));
  PointBlock centre = single_point_block(4, 10.0f, 2.0f);
  PointBlock neighbour = single_point_block(5, 10.0f + c.range_delta, 2.0f + c.doppler_delta);
  neighbour.points[0].azimuth_idx = static_cast<std::uint16_t>(centre.points[0].azimuth_idx + c.azimuth_delta);
  neighbour.points[0].elevation_idx = static_cast<std::uint8_t>(centre.points[0].elevation_idx + c.elevation_delta);
  neighbour.points[0].drop_reason = c.neighbour_reason;
  const std::vector<PointBlock> out = run_frame(filter, {centre, neighbour});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].points[0].drop_reason, c.counts ? DspDropReason::Valid : DspDropReason::SpatialOutlierRejection);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, SpatialNeighbour,
    ::testing::Values(NeighbourCase{"identical", 0, 0, 0, 2, DspDropReason::Valid, true},
                      NeighbourCase{"range_at_limit", 0.25f, 0, 0, 2, DspDropReason::Valid, true},
                      NeighbourCase{"range_past_limit", 0.26f, 0, 0, 2, DspDropReason::Valid, false},
                      NeighbourCase{"range_below_by_limit", -0.25f, 0, 0, 2, DspDropReason::Valid, true},
                      NeighbourCase{"doppler_at_limit", 0, 0.5f, 0, 2, DspDropReason::Valid, true},
                      NeighbourCase{"doppler_past_limit", 0, -0.51f, 0, 2, DspDropReason::Valid, false},
                      NeighbourCase{"range_not_a_number", kNaN, 0, 0, 2, DspDropReason::Valid, true},
                      NeighbourCase{"azimuth_one_step", 0, 0, 1, 2, DspDropReason::Valid, true},
                      NeighbourCase{"azimuth_two_steps", 0, 0, 2, 2, DspDropReason::Valid, false},
                      NeighbourCase{"elevation_four_rows", 0, 0, 0, 4, DspDropReason::Valid, true},
                      NeighbourCase{"elevation_six_rows", 0, 0, 0, 6, DspDropReason::Valid, false},
                      NeighbourCase{"elevation_above", 0, 0, 0, -4, DspDropReason::Valid, true},
                      NeighbourCase{"invalid_neighbour", 0, 0, 0, 2, DspDropReason::DopplerBoundsExceeded, false},
                      NeighbourCase{"interpolation_failed", 0, 0, 0, 2, DspDropReason::InvalidInterpolation, false},
                      NeighbourCase{"already_rejected", 0, 0, 0, 2, DspDropReason::SpatialOutlierRejection, false}),
    [](const auto& test) { return std::string(test.param.name); });

// The filter against the rule written out plainly (every point of every
// occupied neighbour slot), on random frames of grid blocks in the bridge's
// row layout, blocks whose rows are shuffled, and gaps: the filter looks only
// at the one channel of a grid block that can be within four rows, which
// must find exactly the neighbours the plain rule finds, across channel
// boundaries (row 30 of channel 0 next to row 32 of channel 1) as well.
TEST(SpatialOutlierFilter, AgreesWithThePlainRuleOnRandomFrames) {
  struct Case {
    const char* name;
    double shuffled;  // share of blocks whose rows are out of the grid layout
    double missing;   // share of blocks lost before the filter
    std::uint8_t min_neighbors;
  };
  const Case cases[] = {
      {"grid layout", 0.0, 0.0, 2},
      {"grid layout with gaps", 0.0, 0.1, 3},
      {"some shuffled rows", 0.3, 0.05, 2},
      {"one neighbour enough", 0.1, 0.0, 1},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<const PointBlock*> window(SpatialOutlierFilter::kWindowSize, nullptr);
    std::vector<PointBlock> blocks;
    std::vector<bool> present;
    for (unsigned seq = 0; seq < 600; ++seq) {
      PointBlock b = grid_block(seq);
      for (Point& p : b.points) {
        p.range = 10.0f + 0.2f * static_cast<float>(rng() % 4);
        p.radial_vel = 0.2f * static_cast<float>(rng() % 3);
        if (unit(rng) < 0.2) p.drop_reason = DspDropReason::InvalidPeakSnrThreshold;
      }
      if (unit(rng) < c.shuffled) {
        for (Point& p : b.points) p.elevation_idx = static_cast<std::uint8_t>(rng() % 256);
      }
      blocks.push_back(b);
      present.push_back(unit(rng) >= c.missing);
    }
    // The plain rule: the centre is block i; its neighbours are the present
    // blocks at the listed offsets that belong to the same gap-free run.
    std::vector<PointBlock> expected;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!present[i]) {
        run_start = i + 1;
        continue;
      }
      std::size_t run_end = i;
      while (run_end + 1 < blocks.size() && present[run_end + 1]) ++run_end;
      PointBlock judged = blocks[i];
      for (Point& p : judged.points) {
        if (!p.valid()) continue;
        unsigned count = 0;
        for (std::uint8_t slot : SpatialOutlierFilter::kNeighbourSlots) {
          const long j = static_cast<long>(i) + slot - static_cast<long>(SpatialOutlierFilter::kCentre);
          if (j < static_cast<long>(run_start) || j > static_cast<long>(run_end)) continue;
          for (const Point& n : blocks[static_cast<std::size_t>(j)].points) {
            count += std::abs(n.elevation_idx - p.elevation_idx) <= 4 && n.valid() &&
                     std::abs(n.azimuth_idx - p.azimuth_idx) <= 1 && std::fabs(n.range - p.range) <= 0.25f &&
                     std::fabs(n.radial_vel - p.radial_vel) <= 0.25f;
          }
        }
        if (count < c.min_neighbors) p.drop_reason = DspDropReason::SpatialOutlierRejection;
      }
      expected.push_back(judged);
    }

    SpatialOutlierFilter filter(config(c.min_neighbors));
    std::vector<PointBlock> actual;
    auto collect = [&](const MessageList& list) {
      list.for_each([&](const PipelineMessage& m) {
        if (const auto* b = std::get_if<PointBlock>(&m)) actual.push_back(*b);
      });
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      collect(present[i] ? filter.process(blocks[i]) : filter.process(RampsDropped{1}));
    }
    collect(filter.process(EndOfFrame{0}));

    ASSERT_EQ(actual.size(), expected.size()) << c.name;
    std::size_t rejected = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      for (std::size_t j = 0; j < 8; ++j) {
        ASSERT_EQ(actual[i].points[j].drop_reason, expected[i].points[j].drop_reason)
            << c.name << ": block " << i << ", channel " << j;
        rejected += expected[i].points[j].drop_reason == DspDropReason::SpatialOutlierRejection;
      }
    }
    // Both outcomes occur, or the comparison shows little.
    EXPECT_GT(rejected, 0u) << c.name;
    EXPECT_GT(filter.points_validated(), 0u) << c.name;
  }
}

TEST(SpatialOutlierFilter, OwnBlockPointsAreNotNeighbours) {
  SpatialOutlierFilter filter(config(1, 100.0f, 100.0f));
  PointBlock lonely = grid_block(0);
  // Channels 0 and 1 of one block are 32 rows apart anyway; make them
  // adjacent rows to show that only other blocks are searched.
  lonely.points[1].elevation_idx = lonely.points[0].elevation_idx;
  const std::vector<PointBlock> out = run_frame(filter, {lonely});
  ASSERT_EQ(out.size(), 1u);
  for (const Point& p : out[0].points) EXPECT_EQ(p.drop_reason, DspDropReason::SpatialOutlierRejection);
}

TEST(SpatialOutlierFilter, RejectedPointsStillCountAsNeighbours) {
  // A at 10.0 has one close neighbour (B) and is rejected; B at 10.2 has A
  // and C and stays valid only if A counts as it arrived, not as judged.
  SpatialOutlierFilter filter(config(2));
  const std::vector<PointBlock> out =
      run_frame(filter, {single_point_block(0, 10.0f), single_point_block(1, 10.2f), single_point_block(2, 10.4f)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].points[0].drop_reason, DspDropReason::SpatialOutlierRejection);
  EXPECT_EQ(out[1].points[0].drop_reason, DspDropReason::Valid);
  EXPECT_EQ(out[2].points[0].drop_reason, DspDropReason::SpatialOutlierRejection);
  // Invalid points are passed on untouched and not counted.
  EXPECT_EQ(out[1].points[3].drop_reason, DspDropReason::InvalidPeakSnrThreshold);
  EXPECT_EQ(filter.points_validated(), 1u);
  EXPECT_EQ(filter.points_rejected(), 2u);
}

TEST(SpatialOutlierFilter, ZeroMinNeighboursKeepsLonePoints) {
  SpatialOutlierFilter filter(config(0));
  const std::vector<PointBlock> out = run_frame(filter, {grid_block(0)});
  ASSERT_EQ(out.size(), 1u);
  for (const Point& p : out[0].points) EXPECT_TRUE(p.valid());
}

TEST(SpatialOutlierFilter, RampsDroppedEmptiesTheWindow) {
  SpatialOutlierFilter filter(config(1));
  for (unsigned seq = 0; seq < 25; ++seq) filter.process(grid_block(seq));
  // 18 blocks wait; all leave at the gap, judged without the blocks after it.
  const MessageList& out = filter.process(RampsDropped{3});
  ASSERT_EQ(kinds(out), std::string(18, 'P'));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(block_at(out, i).ramp_count, 2 * (7 + i));
  // The last block before the gap still had neighbours before it.
  for (const Point& p : block_at(out, 17).points) EXPECT_TRUE(p.valid());
  EXPECT_EQ(filter.dropped_blocks(), 37u);

  // After the gap nothing old is left: a lone block is judged alone.
  filter.process(RampsDropped{1});
  EXPECT_EQ(filter.dropped_blocks(), 74u);
  filter.process(RampsDropped{1000});
  EXPECT_EQ(filter.dropped_blocks(), 1074u);
  filter.process(grid_block(200));
  const MessageList& end = filter.process(EndOfFrame{1});
  ASSERT_EQ(kinds(end), "PE");
  for (const Point& p : block_at(end, 0).points) EXPECT_EQ(p.drop_reason, DspDropReason::SpatialOutlierRejection);
}

TEST(SpatialOutlierFilter, EndOfFrameFlushesInOrderAndResets) {
  SpatialOutlierFilter filter(config(2));
  for (unsigned seq = 0; seq < 5; ++seq) EXPECT_TRUE(filter.process(grid_block(seq)).empty());
  const MessageList& out = filter.process(EndOfFrame{7});
  ASSERT_EQ(kinds(out), "PPPPPE");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(block_at(out, i).ramp_count, 2 * i);
  EXPECT_EQ(std::get<EndOfFrame>(out[5]).frame_index, 7u);

  // The next frame starts with an empty window: a single block has no
  // neighbours from the frame before.
  filter.process(grid_block(5));
  const MessageList& next = filter.process(EndOfFrame{8});
  ASSERT_EQ(kinds(next), "PE");
  for (const Point& p : block_at(next, 0).points) EXPECT_EQ(p.drop_reason, DspDropReason::SpatialOutlierRejection);

  // An empty frame passes its end straight on.
  EXPECT_EQ(kinds(filter.process(EndOfFrame{9})), "E");
  EXPECT_EQ(filter.dropped_blocks(), 0u);
}

TEST(SpatialOutlierFilter, FullWindowFlushesEighteenBlocks) {
  SpatialOutlierFilter filter(config(1));
  for (unsigned seq = 0; seq < 100; ++seq) filter.process(grid_block(seq));
  const MessageList& out = filter.process(EndOfFrame{0});
  ASSERT_EQ(kinds(out), std::string(18, 'P') + "E");
  EXPECT_EQ(block_at(out, 17).ramp_count, 2 * 99);
  EXPECT_EQ(filter.points_validated(), 100u * 8);
}

TEST(SpatialOutlierFilter, LogsSettingsAndStatistics) {
  const std::string quiet = testing::stderr_of_child("info", [] { SpatialOutlierFilter filter(config(2)); });
  EXPECT_NE(quiet.find("INFO  peltra_pipeline::spatial_outlier_filter] SpatialOutlierFilter: range_thresh=0.25m, "
                       "doppler_thresh=0.25m/s, min_neighbors=2\n"),
            std::string::npos)
      << quiet;
  EXPECT_NE(quiet.find("] SpatialOutlierFilter shutting down\n"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("]   Points validated: 0, rejected: 0 (0.00%)\n"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("INFO  peltra_pipeline::spatial_outlier_filter]   No dropped blocks from upstream\n"),
            std::string::npos)
      << quiet;

  const std::string busy = testing::stderr_of_child("info", [] {
    SpatialOutlierFilter filter(config(1, 5.0f, 1.0f));
    filter.process(grid_block(0));
    filter.process(grid_block(1));
    filter.process(grid_block(2));
    filter.process(RampsDropped{2});
    // A moved filter reports once, from its new owner.
    SpatialOutlierFilter moved = std::move(filter);
  });
  EXPECT_NE(busy.find("range_thresh=5.00m, doppler_thresh=1.00m/s, min_neighbors=1"), std::string::npos) << busy;
  EXPECT_NE(busy.find("]   Points validated: 24, rejected: 0 (0.00%)\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find("WARN  peltra_pipeline::spatial_outlier_filter]   Dropped blocks (from upstream): 37\n"),
            std::string::npos)
      << busy;
  EXPECT_EQ(busy.find("No dropped blocks"), std::string::npos) << busy;
  EXPECT_EQ(busy.find("shutting down"), busy.rfind("shutting down")) << busy;

  const std::string partial = testing::stderr_of_child("info", [] {
    SpatialOutlierFilter filter(config(2));
    std::vector<PointBlock> blocks{single_point_block(0, 10.0f), single_point_block(1, 10.2f),
                                   single_point_block(2, 10.4f)};
    run_frame(filter, blocks);  // 1 validated, 2 rejected
  });
  EXPECT_NE(partial.find("]   Points validated: 1, rejected: 2 (66.67%)\n"), std::string::npos) << partial;
}

}  // namespace
}  // namespace halvex::peltra
