// Spatial outlier filter: sliding window, neighbour count, statistics.
#include "peltra/pipeline/spatial_outlier_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "log/log.h"

namespace halvex::peltra {

namespace {
constexpr const char* kTarget = "peltra_pipeline::spatial_outlier_filter";

// True unless the difference exceeds the limit; a difference that is not a
// number does not disqualify.
inline bool within(float a, float b, float limit) noexcept { return !(std::fabs(a - b) > limit); }
}  // namespace

SpatialOutlierFilter::SpatialOutlierFilter(const SpatialOutlierConfig& config) : state_(std::make_unique<State>()) {
  state_->config = config;
  HLOG_INFO(kTarget, "SpatialOutlierFilter: range_thresh={:.2f}m, doppler_thresh={:.2f}m/s, min_neighbors={}",
            config.range_threshold, config.doppler_threshold, config.min_neighbors);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
  if (!state_) return;
  const std::uint64_t validated = state_->points_validated;
  const std::uint64_t rejected = state_->points_rejected;
  const std::uint64_t judged = validated + rejected;
  const double percent = judged == 0 ? 0.0 : static_cast<double>(rejected) * 100.0 / static_cast<double>(judged);
  HLOG_INFO(kTarget, "SpatialOutlierFilter shutting down");
  HLOG_INFO(kTarget, "  Points validated: {}, rejected: {} ({:.2f}%)", validated, rejected, percent);
  if (state_->dropped_blocks != 0) {
    HLOG_WARN(kTarget, "  Dropped blocks (from upstream): {}", state_->dropped_blocks);
  } else {
    HLOG_INFO(kTarget, "  No dropped blocks from upstream");
  }
}

void SpatialOutlierFilter::push(const PointBlock* block) noexcept {
  // The oldest slot becomes the newest.
  Slot& newest = state_->window[state_->oldest];
  state_->oldest = (state_->oldest + 1) % kWindowSize;
  newest.present = block != nullptr;
  if (block) newest.block = *block;
}

bool SpatialOutlierFilter::judge(const Point& p, std::span<const PointBlock* const> neighbours) const noexcept {
  const SpatialOutlierConfig& cfg = state_->config;
  unsigned count = 0;
  if (count >= cfg.min_neighbors) return true;
  const int azimuth = p.azimuth_idx;
  const int elevation = p.elevation_idx;
  for (const PointBlock* block : neighbours) {
    for (const Point& n : block->points) {
      // Cheapest and most selective test first: most of a block's points lie
      // on other channels, 32 rows away.
      if (std::abs(int{n.elevation_idx} - elevation) > 4) continue;
      if (!n.valid()) continue;
      if (std::abs(int{n.azimuth_idx} - azimuth) > 1) continue;
      if (!within(p.range, n.range, cfg.range_threshold)) continue;
      if (!within(p.radial_vel, n.radial_vel, cfg.doppler_threshold)) continue;
      count = std::min(count + 1, 255u);
      if (count >= cfg.min_neighbors) return true;
    }
  }
  return false;
}

std::optional<PointBlock> SpatialOutlierFilter::process_block(const PointBlock* block) {
  push(block);
  const Slot& centre = slot(kCentre);
  if (!centre.present) return std::nullopt;
  // Judged on a copy: the window keeps every block as it arrived, so a
  // rejected point still counts as a neighbour for later judgements.
  std::optional<PointBlock> judged(centre.block);
  // The occupied neighbour slots, nearest first, looked up once per block.
  std::array<const PointBlock*, kNeighbourSlots.size()> neighbours;
  std::size_t present = 0;
  for (std::uint8_t offset : kNeighbourSlots) {
    const Slot& s = slot(offset);
    if (s.present) neighbours[present++] = &s.block;
  }
  const std::span<const PointBlock* const> occupied(neighbours.data(), present);
  for (Point& p : judged->points) {
    if (!p.valid()) continue;
    if (judge(p, occupied)) {
      ++state_->points_validated;
    } else {
      p.drop_reason = DspDropReason::SpatialOutlierRejection;
      ++state_->points_rejected;
    }
  }
  return judged;
}

void SpatialOutlierFilter::emit_centre_after_push(const PointBlock* block) {
  if (std::optional<PointBlock> judged = process_block(block)) state_->out.push_back(*judged);
}

void SpatialOutlierFilter::reset() noexcept {
  for (Slot& s : state_->window) s.present = false;
  state_->oldest = 0;
}

const MessageList& SpatialOutlierFilter::process(const PipelineMessage& message) {
  MessageList& out = state_->out;
  out.clear();
  if (const auto* block = std::get_if<PointBlock>(&message)) {
    emit_centre_after_push(block);
  } else if (const auto* dropped = std::get_if<RampsDropped>(&message)) {
    // Any gap empties the whole window, so no judgement spans it. Past 37
    // pushes the window is all empty and further pushes change nothing but
    // the count.
    const std::uint64_t pushes = std::max<std::uint64_t>(dropped->count, kWindowSize);
    for (std::size_t i = 0; i < kWindowSize; ++i) emit_centre_after_push(nullptr);
    state_->dropped_blocks += pushes;
  } else {
    // End of frame: judge the blocks still waiting, then start afresh.
    for (std::size_t pushes = 0; pushes < kWindowSize - kCentre - 1; ++pushes) {
      bool waiting = false;
      for (std::size_t i = kCentre; i < kWindowSize && !waiting; ++i) waiting = slot(i).present;
      if (!waiting) break;
      emit_centre_after_push(nullptr);
    }
    reset();
    out.push_back(message);
  }
  return out;
}

}  // namespace halvex::peltra
