// Spatial outlier filter: sliding window, neighbour count, statistics.
#include "peltra/pipeline/spatial_outlier_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_pipeline::spatial_outlier_filter";

// True unless the difference exceeds the limit; a difference that is not a
// number does not disqualify.
inline bool within(float a, float b, float limit) noexcept { return !(std::fabs(a - b) > limit); }

// Eight lanes from memory (unaligned).
template <class Vector, class T>
void load(Vector& v, const T* at) noexcept {
  std::memcpy(&v, at, sizeof v);
}

int row_base_of(const PointBlock& block) noexcept {
  const int base = block.points[0].elevation_idx;
  for (std::size_t c = 1; c < block.points.size(); ++c) {
    if (block.points[c].elevation_idx != base + 32 * static_cast<int>(c)) return -1;
  }
  return base;
}
}  // namespace

SpatialOutlierFilter::SpatialOutlierFilter(const SpatialOutlierConfig& config) : state_(std::make_unique<State>()) {
  state_->config = config;
  HLOG_INFO(kLogTarget, "SpatialOutlierFilter: range_thresh={:.2f}m, doppler_thresh={:.2f}m/s, min_neighbors={}",
            config.range_threshold, config.doppler_threshold, config.min_neighbors);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
  if (!state_) return;
  const std::uint64_t validated = state_->points_validated;
  const std::uint64_t rejected = state_->points_rejected;
  const std::uint64_t judged = validated + rejected;
  const double percent = judged == 0 ? 0.0 : static_cast<double>(rejected) * 100.0 / static_cast<double>(judged);
  HLOG_INFO(kLogTarget, "SpatialOutlierFilter shutting down");
  HLOG_INFO(kLogTarget, "  Points validated: {}, rejected: {} ({:.2f}%)", validated, rejected, percent);
  if (state_->dropped_blocks != 0) {
    HLOG_WARN(kLogTarget, "  Dropped blocks (from upstream): {}", state_->dropped_blocks);
  } else {
    HLOG_INFO(kLogTarget, "  No dropped blocks from upstream");
  }
}

void SpatialOutlierFilter::push(const PointBlock* block) noexcept {
  // The oldest slot becomes the newest.
  Slot& newest = state_->window[state_->oldest];
  state_->oldest = (state_->oldest + 1) % kWindowSize;
  newest.present = block != nullptr;
  if (block) {
    newest.block = *block;
    newest.row_base = row_base_of(*block);
    if (newest.row_base >= 0) {
      Lanes& lanes = newest.lanes;
      for (std::size_t c = 0; c < 8; ++c) {
        const Point& p = block->points[c];
        lanes.range[c + 1] = p.range;
        lanes.radial_vel[c + 1] = p.radial_vel;
        lanes.azimuth[c + 1] = p.azimuth_idx;
        lanes.elevation[c + 1] = p.elevation_idx;
        lanes.valid[c + 1] = p.valid() ? -1 : 0;
      }
    }
  }
}

std::array<std::int32_t, 8> SpatialOutlierFilter::count_by_lanes(
    const Slot& centre, std::span<const Slot* const> neighbours) const noexcept {
  // The compiler's generic four-lane vectors (one SSE register each), two
  // for the eight channels; a comparison gives -1 in a lane where it holds.
  using Floats = float __attribute__((vector_size(16)));
  using Ints = std::int32_t __attribute__((vector_size(16)));
  const SpatialOutlierConfig& cfg = state_->config;
  const Lanes& p = centre.lanes;
  Floats range[2], radial_vel[2];
  Ints azimuth[2], elevation[2], valid[2], count[2] = {};
  for (std::size_t h = 0; h < 2; ++h) {
    load(range[h], &p.range[1 + 4 * h]);
    load(radial_vel[h], &p.radial_vel[1 + 4 * h]);
    load(azimuth[h], &p.azimuth[1 + 4 * h]);
    load(elevation[h], &p.elevation[1 + 4 * h]);
    load(valid[h], &p.valid[1 + 4 * h]);
  }
  const std::int32_t needed = cfg.min_neighbors;
  for (const Slot* slot : neighbours) {
    // Every valid point has enough: further neighbours change no verdict
    // (the nearest slots come first, so a surface stops after a few).
    const Ints short_of = (valid[0] & (count[0] < needed)) | (valid[1] & (count[1] < needed));
    std::uint64_t pending[2];
    std::memcpy(pending, &short_of, sizeof pending);
    if ((pending[0] | pending[1]) == 0) break;
    // Centre channel c lies on row 32c + base; of the neighbour's rows
    // 32j + its base only j = c + shift can be within 4 rows. Both bases
    // are below 32 (row 32 * 7 + base fits in a byte), so d lies in
    // [-27, 35] and the shift is -1, 0 or 1 for all eight channels alike.
    const int d = centre.row_base - slot->row_base + 4;
    const std::size_t shifted = static_cast<std::size_t>(1 + (d < 0 ? -1 : d / 32));
    const Lanes& n = slot->lanes;
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t at = shifted + 4 * h;
      Floats n_range, n_radial_vel;
      Ints n_azimuth, n_elevation, n_valid;
      load(n_range, &n.range[at]);
      load(n_radial_vel, &n.radial_vel[at]);
      load(n_azimuth, &n.azimuth[at]);
      load(n_elevation, &n.elevation[at]);
      load(n_valid, &n.valid[at]);
      const Ints rows = n_elevation - elevation[h];
      const Ints columns = n_azimuth - azimuth[h];
      // |a - b| > limit, written without the absolute value: false for NaN.
      const Floats dr = range[h] - n_range;
      const Floats dv = radial_vel[h] - n_radial_vel;
      const Ints far = (dr > cfg.range_threshold) | (dr < -cfg.range_threshold) | (dv > cfg.doppler_threshold) |
                       (dv < -cfg.doppler_threshold);
      count[h] -= n_valid & (rows >= -4) & (rows <= 4) & (columns >= -1) & (columns <= 1) & ~far;
    }
  }
  std::array<std::int32_t, 8> out;
  std::memcpy(&out[0], &count[0], sizeof count[0]);
  std::memcpy(&out[4], &count[1], sizeof count[1]);
  return out;
}

bool SpatialOutlierFilter::judge(const Point& p, std::span<const Slot* const> neighbours) const noexcept {
  const SpatialOutlierConfig& cfg = state_->config;
  unsigned count = 0;
  if (count >= cfg.min_neighbors) return true;
  const int azimuth = p.azimuth_idx;
  const int elevation = p.elevation_idx;
  // Whether a neighbour point agrees; only the count matters, not which.
  auto agrees = [&](const Point& n) {
    return std::abs(int{n.elevation_idx} - elevation) <= 4 && n.valid() &&
           std::abs(int{n.azimuth_idx} - azimuth) <= 1 && within(p.range, n.range, cfg.range_threshold) &&
           within(p.radial_vel, n.radial_vel, cfg.doppler_threshold);
  };
  for (const Slot* slot : neighbours) {
    const PointBlock& block = slot->block;
    if (slot->row_base >= 0) {
      // Rows 32 apart: only the channel whose row is nearest can be within 4.
      const int offset = elevation - slot->row_base + 4;
      if (offset < 0) continue;
      const auto channel = static_cast<std::size_t>(offset / 32);
      if (channel >= block.points.size() || !agrees(block.points[channel])) continue;
      count = std::min(count + 1, 255u);
      if (count >= cfg.min_neighbors) return true;
      continue;
    }
    for (const Point& n : block.points) {
      if (!agrees(n)) continue;
      count = std::min(count + 1, 255u);
      if (count >= cfg.min_neighbors) return true;
    }
  }
  return false;
}

void SpatialOutlierFilter::judge_centre(PointBlock& judged) {
  // The occupied neighbour slots, nearest first, looked up once per block.
  std::array<const Slot*, kNeighbourSlots.size()> neighbours;
  std::size_t present = 0;
  bool all_in_layout = true;
  for (std::uint8_t offset : kNeighbourSlots) {
    const Slot& s = slot(offset);
    if (s.present) {
      neighbours[present++] = &s;
      all_in_layout = all_in_layout && s.row_base >= 0;
    }
  }
  const std::span<const Slot* const> occupied(neighbours.data(), present);
  const Slot& centre = slot(kCentre);
  if (all_in_layout && centre.row_base >= 0) {
    // The whole count for all eight points at once: the same verdicts as
    // judging point by point, which stops once a point has enough.
    const std::array<std::int32_t, 8> count = count_by_lanes(centre, occupied);
    for (std::size_t c = 0; c < 8; ++c) {
      Point& p = judged.points[c];
      if (!p.valid()) continue;
      if (count[c] >= std::int32_t{state_->config.min_neighbors}) {
        ++state_->points_validated;
      } else {
        p.drop_reason = DspDropReason::SpatialOutlierRejection;
        ++state_->points_rejected;
      }
    }
    return;
  }
  for (Point& p : judged.points) {
    if (!p.valid()) continue;
    if (judge(p, occupied)) {
      ++state_->points_validated;
    } else {
      p.drop_reason = DspDropReason::SpatialOutlierRejection;
      ++state_->points_rejected;
    }
  }
}

std::optional<PointBlock> SpatialOutlierFilter::process_block(const PointBlock* block) {
  push(block);
  const Slot& centre = slot(kCentre);
  if (!centre.present) return std::nullopt;
  // Judged on a copy: the window keeps every block as it arrived, so a
  // rejected point still counts as a neighbour for later judgements.
  std::optional<PointBlock> judged(centre.block);
  judge_centre(*judged);
  return judged;
}

void SpatialOutlierFilter::emit_centre_after_push(const PointBlock* block) {
  push(block);
  const Slot& centre = slot(kCentre);
  if (!centre.present) return;
  // The copy that is judged is the one in the output list.
  judge_centre(state_->out.emplace_back(centre.block));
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
