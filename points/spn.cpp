// Single-point noise filter.
#include "points/spn.h"

#include <cmath>

#include "log/log.h"

namespace halvex::points {

namespace {

constexpr const char* kLogTarget = "spn::spn";

// Computed once per point when a group arrives and stored in ranges_, so compare does no square
// roots for ranges.
float range_of(const PointDataWrapper& p) { return std::sqrt(p.z * p.z + (p.x * p.x + p.y * p.y)); }

}  // namespace

SinglePointNoiseFilter::SinglePointNoiseFilter(SpnConfig config) : config_(config) {}

// The two slots alternate: the new group overwrites the slot of the group returned by the previous
// call. The new blocks are compared with each other and with the previous group's last two blocks,
// and then the previous group, now complete, is marked and returned.
const PointGroupWrapper* SinglePointNoiseFilter::process(const PointGroupWrapper& group) {
  const int prev = previous_;
  const int next = 1 - previous_;
  groups_[next] = group;
  for (int b = 0; b < kBlocks; ++b) {
    for (int j = 0; j < kChannels; ++j) ranges_[next][b][j] = range_of(group.blocks[b].points[j]);
  }

  const BlockRef n3{next, 3, 0}, n2{next, 2, 1}, n1{next, 1, 2}, n0{next, 0, 3};
  const BlockRef p3{prev, 3, 4}, p2{prev, 2, 5};
  // With the comparisons of earlier calls, every pair of blocks one or two
  // positions apart is compared exactly once.
  compare(n3, n2);
  // Across calls, each block reaches four compares, e.g. block 3 is compared with blocks 2 and 1
  // here and with the next group's blocks 1 and 0.
  compare(n3, n1);
  compare(n2, n1);
  compare(n2, n0);
  compare(n1, n0);
  // The first group has no predecessor, so its blocks 1 and 0 stop at three and two compares; when
  // it is returned, mark flags every point in those two blocks.
  if (first_) {
    first_ = false;
    previous_ = next;
    return nullptr;
  }
  compare(n1, p3);
  compare(n0, p3);
  compare(n0, p2);

  mark(prev);
  previous_ = next;
  return &groups_[prev];
}

void SinglePointNoiseFilter::compare(BlockRef xr, BlockRef yr) {
  const DataBlockWrapper& x = groups_[xr.slot].blocks[xr.block];
  const DataBlockWrapper& y = groups_[yr.slot].blocks[yr.block];
  BlockCounters& xc = counters_[xr.slot][xr.block];
  BlockCounters& yc = counters_[yr.slot][yr.block];

  for (int j = 0; j < kChannels; ++j) {
    const PointDataWrapper& a = x.points[j];
    const PointDataWrapper& b = y.points[j];
    // An invalid point neither gives nor gets a neighbour, but the pair still counts toward both
    // blocks' compares.
    if (!a.valid() || !b.valid()) continue;
    const float ra = ranges_[xr.slot][xr.block][j];
    const float rb = ranges_[yr.slot][yr.block][j];
    // Range and velocity gaps are scaled to units and combined: ranges 10 and 11 m with velocities
    // 0 and 0.15 m/s give sqrt(0.455² + 0.5²) ≈ 0.68, so the two points count as neighbours.
    const float dr = (ra - rb) / config_.range_scale;
    const float dv = (a.radial_vel - b.radial_vel) / config_.doppler_scale;
    const float d = std::sqrt(dr * dr + dv * dv);
    HLOG_TRACE(kLogTarget, "SPN: r({},{}) , d({},{}) -> {}", ra, rb, a.radial_vel, b.radial_vel, d);
    if (d <= 1.0f) {  // false for NaN
      ++xc.neighbors[j];
      ++yc.neighbors[j];
    }
  }
  for (auto [counters, age] : {std::pair{&xc, xr.age}, std::pair{&yc, yr.age}}) {
    // More than four compares for a block is only logged.
    if (++counters->compares > 4) HLOG_DEBUG(kLogTarget, "Too many compares idx {}, {}", age, counters->compares);
  }
}

void SinglePointNoiseFilter::mark(int slot) {
  PointGroupWrapper& group = groups_[slot];
  for (int b = 0; b < kBlocks; ++b) {
    const BlockCounters& c = counters_[slot][b];
    for (int j = 0; j < kChannels; ++j) {
      PointDataWrapper& p = group.blocks[b].points[j];
      // An outlier: the block's neighbourhood was never complete, or a valid point has too few neighbours.
      if (c.compares != 4 || (p.valid() && c.neighbors[j] < config_.min_neighbors)) {
        p.drop_reason = kDropReasonSpatialOutlier;
      }
    }
  }
  // The counters are reset because the next call writes a new group into this slot.
  counters_[slot] = GroupCounters{};
}

}  // namespace halvex::points
