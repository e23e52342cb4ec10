// Single-point noise filter: marks valid points that have no similar point
// in the same channel of the two blocks before and the two blocks after them
// as spatial outliers. A block's later neighbours arrive with the next group,
// so each group is returned one group late.
#pragma once

#include <array>
#include <cstdint>

#include "points/point_group_handler.h"

namespace halvex::points {

struct SpnConfig {
  float range_scale = 2.2f;         // metres of range difference counted as one unit
  float doppler_scale = 0.3f;       // m/s of radial-velocity difference counted as one unit
  std::uint32_t min_neighbors = 1;  // similar neighbours a valid point needs to be kept
};

// Drop reason given to the points this filter rejects.
inline constexpr DropReason kDropReasonSpatialOutlier = 16;

class SinglePointNoiseFilter final : public PointGroupHandler {
 public:
  explicit SinglePointNoiseFilter(SpnConfig config = {});

  const PointGroupWrapper* process(const PointGroupWrapper& group) override;

 private:
  static constexpr int kBlocks = 4;
  static constexpr int kChannels = 8;

  struct BlockCounters {
    std::array<std::uint32_t, kChannels> neighbors{};
    std::uint32_t compares = 0;
  };
  using GroupCounters = std::array<BlockCounters, kBlocks>;
  using GroupRanges = std::array<std::array<float, kChannels>, kBlocks>;

  // A block in time order: `slot` 0 or 1, block 0 to 3, and its position
  // counted backwards from the newest block (N3 = 0, ..., P0 = 7).
  struct BlockRef {
    int slot;
    int block;
    int age;
  };

  void compare(BlockRef x, BlockRef y);
  void mark(int slot);

  SpnConfig config_;
  std::array<PointGroupWrapper, 2> groups_{};
  std::array<GroupCounters, 2> counters_{};
  std::array<GroupRanges, 2> ranges_{};  // each point's range, computed once per group
  bool first_ = true;
  int previous_ = 0;  // slot holding the previous group
};

}  // namespace halvex::points
