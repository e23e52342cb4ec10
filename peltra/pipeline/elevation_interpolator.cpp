// Elevation interpolator: validation, the two-block delay, neighbour choice.
#include "peltra/pipeline/elevation_interpolator.h"

#include <cmath>
#include <cstdlib>

#include "log/log.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_pipeline::elevation_interpolator";

// The switch setting comes from channel 0's row, since row e sits at switch (e / 2) % 16: row 34
// gives switch 1, and the whole block is looked up at that one setting.
std::uint8_t switch_setting_of(const PointBlock& block) noexcept { return (block.points[0].elevation_idx / 2) % 16; }

bool two_rows_apart(const Point& a, const Point& b) noexcept {
  // The difference is taken as int, so 10 and 12 give |-2| = 2, in either order.
  return std::abs(int{a.elevation_idx} - int{b.elevation_idx}) == 2;
}
}  // namespace

Status ElevationInterpConfig::validate() const {
  // Entries are checked in list order and the first bad one is returned; an empty list passes.
  for (std::uint8_t e : missing_elevations) {
    if (e % 2 != 0) return Error::format("Elevation index {} must be even", e);
    if (e == 0) return Error("Cannot interpolate elevation index 0 (boundary)");
    if (e == 254) return Error("Cannot interpolate elevation index 254 (boundary)");
  }
  return {};
}

void interpolate(PointBlock& current, const PointBlock* previous, const PointBlock* next, const MissingRows& missing,
                 const InterpolationThresholds& thresholds) noexcept {
  const unsigned s = switch_setting_of(current);
  // Both neighbours must be exactly two ramps away. The uint16 casts let the count wrap: a current
  // count of 65535 expects a next count of 1.
  const bool usable = next != nullptr && previous != nullptr &&
                      next->ramp_count == static_cast<std::uint16_t>(current.ramp_count + 2) &&
                      static_cast<std::uint16_t>(previous->ramp_count + 2) == current.ramp_count;
  const bool mirror_forward = current.mirror_dir == 1;

  const unsigned listed = missing.channels(s);
  if (listed == 0) return;
  for (unsigned j = 0; j < 8; ++j) {
    if (((listed >> j) & 1u) == 0) continue;
    Point& point = current.points[j];
    // Each listed point is marked dropped first; only a full success below restores Valid, so
    // every early continue leaves it dropped.
    point.drop_reason = DspDropReason::InvalidInterpolation;
    if (!usable) continue;

    // At the ends of a channel's switch range the row above or below belongs
    // to the adjacent channel, in the block before or after by mirror direction.
    unsigned prev_ch = j;
    unsigned next_ch = j;
    // Clamped at channels 0 and 7, so at the grid edge the point's own channel is used.
    const unsigned lower_ch = j == 0 ? 0 : j - 1;
    const unsigned upper_ch = j == 7 ? 7 : j + 1;
    // At switch 0 the row two below, 32j - 2, is channel j - 1's switch 15 row; the mirror
    // direction picks the neighbour block that holds it.
    if (s == 0) {
      (mirror_forward ? prev_ch : next_ch) = lower_ch;
    } else if (s == 15) {
      (mirror_forward ? next_ch : prev_ch) = upper_ch;
    }
    const Point& p = previous->points[prev_ch];
    const Point& n = next->points[next_ch];

    if (!p.valid() || !n.valid()) continue;
    // This rejects neighbours whose actual rows are not the expected ones, such as a block out of
    // layout.
    if (!two_rows_apart(p, point) || !two_rows_apart(n, point)) continue;
    // Strict limits: a difference that is not a number fails.
    if (!(std::fabs(p.range - n.range) < thresholds.range)) continue;
    if (!(std::fabs(p.radial_vel - n.radial_vel) < thresholds.doppler)) continue;

    point.range = (p.range + n.range) * 0.5f;
    point.radial_vel = (p.radial_vel + n.radial_vel) * 0.5f;
    point.reflectance = (p.reflectance + n.reflectance) * 0.5f;
    point.snr = (p.snr + n.snr) * 0.5f;
    point.drop_reason = DspDropReason::Valid;
  }
}

Result<ElevationInterpolator> ElevationInterpolator::create(const ElevationInterpConfig& config) {
  // A config error is returned unchanged, and no interpolator is built.
  if (Status valid = config.validate(); !valid) return std::move(valid).error();
  return ElevationInterpolator(config);
}

ElevationInterpolator::ElevationInterpolator(const ElevationInterpConfig& config)
    : config_(config), thresholds_{config.range_threshold, config.doppler_threshold} {
  // A repeated row sets the same bit again and changes nothing.
  for (std::uint8_t e : config.missing_elevations) missing_.insert(e);
  HLOG_INFO(kLogTarget, "ElevationInterpolator: range_threshold={:.3f}m, doppler_threshold={:.3f}m/s",
            config.range_threshold, config.doppler_threshold);
}

const MessageList& ElevationInterpolator::process(const PipelineMessage& message) {
  out_.clear();
  Held& previous = held_[previous_];
  Held& current = held_[1 - previous_];
  // For blocks A, B and C: A only gets stored; B fills A with no previous block; C fills B from A
  // and C, then sends A.
  const PointBlock* before = previous.present ? &previous.block : nullptr;
  if (const auto* block = std::get_if<PointBlock>(&message)) {
    if (current.present) interpolate(current.block, before, block, missing_, thresholds_);
    if (previous.present) out_.emplace_back(previous.block);
    // The older slot, now sent, takes the new block and becomes the newer.
    previous.block = *block;
    previous.present = true;
    previous_ = 1 - previous_;
    return out_;
  }
  // A gap or a frame end: nothing is interpolated across it.
  if (current.present) interpolate(current.block, before, nullptr, missing_, thresholds_);
  if (previous.present) out_.emplace_back(previous.block);
  if (current.present) out_.emplace_back(current.block);
  out_.push_back(message);
  // Emptying both slots means the next block starts with no previous neighbour.
  previous.present = false;
  current.present = false;
  return out_;
}

}  // namespace halvex::peltra
