// Rejects isolated detections: a valid point stays valid only when enough
// valid points near it in the scan grid agree with it in range and radial
// velocity. Its grid neighbours arrive up to 18 blocks after it, so the
// filter judges the centre of a sliding window of 37 blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "peltra/pipeline/message.h"

namespace halvex::peltra {

struct SpatialOutlierConfig {
  float range_threshold = 0.25f;    // metres, largest range difference of a neighbour
  float doppler_threshold = 0.25f;  // m/s, largest radial-velocity difference of a neighbour
  std::uint8_t min_neighbors = 2;   // neighbours a point needs to stay valid
};

class SpatialOutlierFilter {
 public:
  static constexpr std::size_t kWindowSize = 37;
  static constexpr std::size_t kCentre = 18;
  // Window slots examined for the centre, nearest grid neighbours first:
  // -1, +1, -16, +16, -17, +15, -15, +17, -2, +2, -18, +14, -14, +18.
  static constexpr std::array<std::uint8_t, 14> kNeighbourSlots{17, 19, 2, 34, 1, 33, 3, 35, 16, 20, 0, 32, 4, 36};

  explicit SpatialOutlierFilter(const SpatialOutlierConfig& config);
  SpatialOutlierFilter(SpatialOutlierFilter&&) noexcept = default;
  SpatialOutlierFilter& operator=(SpatialOutlierFilter&&) noexcept = default;
  // Logs the statistics (a moved-from filter logs nothing).
  ~SpatialOutlierFilter();

  // Consumes one message; the returned list stays valid until the next call.
  const MessageList& process(const PipelineMessage& message);

  // Pushes one slot (a block, or empty for a missing one) and returns the
  // judged copy of the block now in the centre, if any.
  std::optional<PointBlock> process_block(const PointBlock* slot);

  std::uint64_t points_validated() const noexcept { return state_->points_validated; }
  std::uint64_t points_rejected() const noexcept { return state_->points_rejected; }
  std::uint64_t dropped_blocks() const noexcept { return state_->dropped_blocks; }

 private:
  // A block's points by channel (entries 1..8) with an invalid entry on
  // either side, filled for blocks in the bridge's layout: a neighbour's
  // channels shifted by one either way then line up with the centre's.
  struct Lanes {
    std::array<float, 10> range{};
    std::array<float, 10> radial_vel{};
    std::array<std::int32_t, 10> azimuth{};
    std::array<std::int32_t, 10> elevation{};
    std::array<std::int32_t, 10> valid{};  // -1 for a valid point, else 0
  };
  struct Slot {
    PointBlock block;
    bool present = false;
    // For a block in the bridge's layout (channel c on row 32c + base, the
    // same base for all eight) the base, else -1: then the one point of it
    // that can lie within 4 rows of a given row is found without a scan.
    int row_base = -1;
    Lanes lanes;  // filled when row_base >= 0
  };
  // Held behind one pointer: allocated once, and moving the filter (into the
  // pipeline) moves no blocks.
  struct State {
    SpatialOutlierConfig config;
    std::array<Slot, kWindowSize> window{};
    std::size_t oldest = 0;  // ring position of window slot 0
    std::uint64_t points_validated = 0;
    std::uint64_t points_rejected = 0;
    std::uint64_t dropped_blocks = 0;
    MessageList out;
  };

  Slot& slot(std::size_t i) noexcept { return state_->window[(state_->oldest + i) % kWindowSize]; }
  void push(const PointBlock* block) noexcept;
  bool judge(const Point& p, std::span<const Slot* const> neighbours) const noexcept;
  // The agreeing neighbours of each of the centre's eight points (counted
  // until every valid one has enough), when the centre and all its
  // neighbours are in the bridge's layout.
  std::array<std::int32_t, 8> count_by_lanes(const Slot& centre,
                                             std::span<const Slot* const> neighbours) const noexcept;
  // Judges the centre block's valid points in `judged`, a copy of it.
  void judge_centre(PointBlock& judged);
  void emit_centre_after_push(const PointBlock* block);
  void reset() noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace halvex::peltra
