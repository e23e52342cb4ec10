// The single-point noise filter and the pass-through handler.
#include "points/spn.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "points/passthrough.h"
#include "tests/points/group_fixtures.h"
#include "tests/points/log_capture.h"

namespace halvex::points {
namespace {

using testing::uniform_group;

// A non-success drop reason used to mark points invalid.
constexpr DropReason kInvalid = 2;

TEST(PassThrough, ReturnsTheGroupItselfAtOnce) {
  PassThroughProcessor pass;
  const PointGroupWrapper g = uniform_group(10.0f, 0.0f, kInvalid);
  // The handler returns the very group it was given, with the drop reasons untouched.
  EXPECT_EQ(pass.process(g), &g);
  EXPECT_EQ(pass.process(g)->blocks[3].points[7].drop_reason, kInvalid);
}

TEST(Spn, FirstGroupReturnsNothingThenComesBackWithItsFirstTwoBlocksRejected) {
  SinglePointNoiseFilter spn;
  PointGroupWrapper first = uniform_group(10.0f);
  first.blocks[0].points[3].drop_reason = kInvalid;  // rejected too: the block was never judged
  first.blocks[3].points[5].drop_reason = kInvalid;  // kept: the block was judged
  // The filter holds each group back until the next one arrives, so the first call returns
  // nothing.
  EXPECT_EQ(spn.process(first), nullptr);

  const PointGroupWrapper* out = spn.process(uniform_group(10.0f, 0.0f, kDropReasonSuccess, 1));
  ASSERT_NE(out, nullptr);
  for (int b = 0; b < 4; ++b) {
    for (int j = 0; j < 8; ++j) {
      const PointDataWrapper& p = out->blocks[b].points[j];
      // The second group has tag 1. A value of b*10+j therefore shows the points came from the
      // first group, which has tag 0.
      EXPECT_EQ(p.nanosecs_since_frame, b * 10 + j) << "the first group comes back";
      // Blocks 0 and 1 of the first group are marked as spatial outliers even when their points
      // were already invalid. Only judged points keep an earlier non-success reason.
      DropReason expected = b < 2 ? kDropReasonSpatialOutlier : kDropReasonSuccess;
      if (b == 3 && j == 5) expected = kInvalid;
      EXPECT_EQ(p.drop_reason, expected) << "block " << b << " point " << j;
    }
  }
}

TEST(Spn, SteadyStreamOfSimilarPointsKeepsEverythingAfterTheFirstGroup) {
  SinglePointNoiseFilter spn;
  // Two groups prime the filter, so each group in the loop returns the group from two calls
  // earlier.
  spn.process(uniform_group(10.0f));
  spn.process(uniform_group(10.0f));
  for (int i = 0; i < 20; ++i) {
    // Within one group every point equals its same-channel neighbours, so each point has
    // neighbours.
    const PointGroupWrapper* out = spn.process(uniform_group(10.0f + 0.1f * i, 0.01f * i, kDropReasonSuccess, i));
    ASSERT_NE(out, nullptr);
    for (const auto& block : out->blocks)
      for (const auto& p : block.points) EXPECT_EQ(p.drop_reason, kDropReasonSuccess) << "group " << i;
  }
}

// Groups A, B, C with every point invalid except those a case sets; the
// filter returns B after C, with all of B's neighbourhoods complete.
struct Neighbourhood {
  // Every point starts invalid, so only the points a case sets can count as neighbours.
  PointGroupWrapper a = uniform_group(10.0f, 0.0f, kInvalid);
  PointGroupWrapper b = uniform_group(10.0f, 0.0f, kInvalid);
  PointGroupWrapper c = uniform_group(10.0f, 0.0f, kInvalid);

  // A copy of B is returned because the pointer refers into the filter, which goes away when this
  // function returns. If no group comes back, an empty group is returned.
  PointGroupWrapper judged_b(SpnConfig config = {}) {
    SinglePointNoiseFilter spn(config);
    spn.process(a);
    spn.process(b);
    const PointGroupWrapper* out = spn.process(c);
    return out ? *out : PointGroupWrapper{};
  }
};

// The point lies on the x axis, so its range is x.
PointDataWrapper valid_point(float range, float velocity) {
  PointDataWrapper p;
  p.x = range;
  p.radial_vel = velocity;
  p.drop_reason = kDropReasonSuccess;
  return p;
}

struct DistanceCase {
  const char* name;
  float range_a, vel_a, range_b, vel_b;
  bool neighbours;
};

TEST(Spn, SimilarityThreshold) {
  const DistanceCase cases[] = {
      {"ranges 10 and 11, d about 0.45", 10.0f, 0.0f, 11.0f, 0.0f, true},
      {"ranges 10 and 12.5, d about 1.14", 10.0f, 0.0f, 12.5f, 0.0f, false},
      {"velocity difference 0.3, d exactly 1", 10.0f, 0.3f, 10.0f, 0.0f, true},
      {"velocity difference 0.31", 10.0f, 0.31f, 10.0f, 0.0f, false},
      {"range and velocity together", 10.0f, 0.0f, 11.8f, 0.2f, false},
      {"not a number is never similar", std::numeric_limits<float>::quiet_NaN(), 0.0f, 10.0f, 0.0f, false},
  };
  for (const DistanceCase& c : cases) {
    Neighbourhood n;
    // B's block 2 and block 3, channel 4: the only valid pair around.
    n.b.blocks[2].points[4] = valid_point(c.range_a, c.vel_a);
    n.b.blocks[3].points[4] = valid_point(c.range_b, c.vel_b);
    const PointGroupWrapper out = n.judged_b();
    const DropReason expected = c.neighbours ? kDropReasonSuccess : kDropReasonSpatialOutlier;
    EXPECT_EQ(out.blocks[2].points[4].drop_reason, expected) << c.name;
    EXPECT_EQ(out.blocks[3].points[4].drop_reason, expected) << c.name;
  }
}

TEST(Spn, RangeIsTheEuclideanNorm) {
  Neighbourhood n;
  PointDataWrapper slanted = valid_point(0.0f, 0.0f);
  slanted.x = 3.0f;
  slanted.y = 4.0f;
  // 3, 4 and 12 give sqrt(9 + 16 + 144) = 13. The other point at 13.5 is at d = 0.5/2.2 ≈ 0.23.
  slanted.z = 12.0f;  // range 13
  n.b.blocks[1].points[0] = slanted;
  n.b.blocks[3].points[0] = valid_point(13.5f, 0.0f);
  const PointGroupWrapper out = n.judged_b();
  EXPECT_EQ(out.blocks[1].points[0].drop_reason, kDropReasonSuccess);
  EXPECT_EQ(out.blocks[3].points[0].drop_reason, kDropReasonSuccess);
}

TEST(Spn, NeighboursAreTheTwoBlocksBeforeAndAfterAcrossGroups) {
  // B's block 0 reaches back to A's blocks 2 and 3 and forward to B's 1 and 2;
  // B's block 3 reaches forward to C's blocks 0 and 1.
  struct Case {
    const char* name;
    // A pointer to member selects group a or c of a fresh Neighbourhood in each case.
    PointGroupWrapper Neighbourhood::*group;
    int block;
    bool neighbour_of_b0;
    bool neighbour_of_b3;
  };
  const Case cases[] = {
      {"A block 1 is too far back", &Neighbourhood::a, 1, false, false},
      {"A block 2", &Neighbourhood::a, 2, true, false},
      {"A block 3", &Neighbourhood::a, 3, true, false},
      {"C block 0", &Neighbourhood::c, 0, false, true},
      {"C block 1", &Neighbourhood::c, 1, false, true},
      {"C block 2 is too far ahead", &Neighbourhood::c, 2, false, false},
  };
  for (const Case& c : cases) {
    Neighbourhood n;
    n.b.blocks[0].points[6] = valid_point(20.0f, 1.0f);
    n.b.blocks[3].points[6] = valid_point(20.0f, 1.0f);
    (n.*c.group).blocks[c.block].points[6] = valid_point(20.0f, 1.0f);
    const PointGroupWrapper out = n.judged_b();
    EXPECT_EQ(out.blocks[0].points[6].drop_reason, c.neighbour_of_b0 ? kDropReasonSuccess : kDropReasonSpatialOutlier)
        << c.name;
    EXPECT_EQ(out.blocks[3].points[6].drop_reason, c.neighbour_of_b3 ? kDropReasonSuccess : kDropReasonSpatialOutlier)
        << c.name;
  }
}

TEST(Spn, OnlyTheSameChannelCounts) {
  Neighbourhood n;
  n.b.blocks[2].points[1] = valid_point(10.0f, 0.0f);
  // Identical points in every other channel of the neighbouring blocks.
  for (int j = 0; j < 8; ++j) {
    // Channel 1 is left invalid in blocks 1 and 3, so the point in block 2 has no same-channel
    // neighbour.
    if (j == 1) continue;
    n.b.blocks[1].points[j] = valid_point(10.0f, 0.0f);
    n.b.blocks[3].points[j] = valid_point(10.0f, 0.0f);
  }
  EXPECT_EQ(n.judged_b().blocks[2].points[1].drop_reason, kDropReasonSpatialOutlier);
}

TEST(Spn, InvalidNeighboursDoNotCountAndInvalidPointsKeepTheirReason) {
  Neighbourhood n;
  n.b.blocks[2].points[0] = valid_point(10.0f, 0.0f);
  // Its four neighbours in channel 0 are identical but invalid.
  n.b.blocks[0].points[0].drop_reason = 9;
  n.b.blocks[1].points[0].drop_reason = 14;
  n.b.blocks[3].points[0].drop_reason = 21;
  n.c.blocks[0].points[0].drop_reason = 0;
  const PointGroupWrapper out = n.judged_b();
  EXPECT_EQ(out.blocks[2].points[0].drop_reason, kDropReasonSpatialOutlier);
  // Points that were already invalid keep their own reasons and are not overwritten with the
  // spatial-outlier mark.
  EXPECT_EQ(out.blocks[0].points[0].drop_reason, 9);
  EXPECT_EQ(out.blocks[1].points[0].drop_reason, 14);
  EXPECT_EQ(out.blocks[3].points[0].drop_reason, 21);
}

TEST(Spn, MarksAreNotSeenByLaterComparisons) {
  // A lone valid point in C's block 0 is rejected when C comes back, but
  // while C's neighbours are judged it still counts with its original reason.
  SinglePointNoiseFilter spn;
  // The only valid points are B's block 3 and C's block 0 in channel 2. They are one block apart
  // across the group boundary.
  PointGroupWrapper a = uniform_group(10.0f, 0.0f, kInvalid);
  PointGroupWrapper b = uniform_group(10.0f, 0.0f, kInvalid);
  PointGroupWrapper c = uniform_group(10.0f, 0.0f, kInvalid);
  PointGroupWrapper d = uniform_group(10.0f, 0.0f, kInvalid);
  b.blocks[3].points[2] = valid_point(10.0f, 0.0f);
  c.blocks[0].points[2] = valid_point(10.0f, 0.0f);
  spn.process(a);
  spn.process(b);
  const PointGroupWrapper* out_b = spn.process(c);
  ASSERT_NE(out_b, nullptr);
  EXPECT_EQ(out_b->blocks[3].points[2].drop_reason, kDropReasonSuccess);
  // D completes C's neighbourhood, and C's point still finds B's point as a neighbour.
  const PointGroupWrapper* out_c = spn.process(d);
  ASSERT_NE(out_c, nullptr);
  EXPECT_EQ(out_c->blocks[0].points[2].drop_reason, kDropReasonSuccess);
}

TEST(Spn, MinNeighborsIsConfigurable) {
  Neighbourhood n;
  n.b.blocks[2].points[7] = valid_point(10.0f, 0.0f);
  n.b.blocks[3].points[7] = valid_point(10.0f, 0.0f);
  n.c.blocks[0].points[7] = valid_point(10.0f, 0.0f);
  // The third field is raised to 2.
  const PointGroupWrapper out = n.judged_b(SpnConfig{2.2f, 0.3f, 2});
  // B2 reaches B3 at +1 and C0 at +2, and B3 reaches B2 and C0, so each has exactly two
  // neighbours.
  EXPECT_EQ(out.blocks[2].points[7].drop_reason, kDropReasonSuccess) << "two neighbours: B3, C0";
  EXPECT_EQ(out.blocks[3].points[7].drop_reason, kDropReasonSuccess) << "two neighbours: B2, C0";
}

TEST(Spn, TraceRecordOfEachComparison) {
  const std::string out = testing::logged_by(
      [] {
        Neighbourhood n;
        n.b.blocks[2].points[4] = valid_point(10.0f, 0.5f);
        n.b.blocks[3].points[4] = valid_point(11.0f, 0.5f);
        // Only the pair in channel 4 is valid, so one comparison is traced. Ranges 11 and 10 at
        // equal velocity give d = 1/2.2 ≈ 0.45454.
        n.judged_b();
      },
      "spn::spn=trace");
  EXPECT_EQ(testing::count_of(out, "TRACE spn::spn] SPN: r("), 1) << out;
  EXPECT_NE(out.find("SPN: r(11,10) , d(0.5,0.5) -> 0.45454"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvex::points
