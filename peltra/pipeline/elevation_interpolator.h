// Fills configured unusable elevation rows with the mean of the rows just
// above and below at the same azimuth step, when both are valid, come from
// consecutive ramp pairs and agree in range and radial velocity. Listed
// points that cannot be filled are marked InvalidInterpolation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "peltra/pipeline/message.h"

namespace halvex::peltra {

struct ElevationInterpConfig {
  float range_threshold = 5.0f;                  // metres: neighbours' ranges must differ by less
  float doppler_threshold = 0.25f;               // m/s: neighbours' radial velocities must differ by less
  std::vector<std::uint8_t> missing_elevations;  // even rows, neither 0 nor 254

  // The first invalid entry, in list order.
  Status validate() const;
};

// Rows of one channel/switch grid: row e is (channel e / 32, switch (e / 2) % 16).
class MissingRows {
 public:
  void insert(std::uint8_t elevation_idx) noexcept {
    channels_[(elevation_idx / 2) % 16] |= static_cast<std::uint8_t>(1u << (elevation_idx / 32) % 8);
  }
  bool contains(unsigned channel, unsigned switch_setting) const noexcept {
    return (channels(switch_setting) >> (channel % 8)) & 1u;
  }
  // The channels listed at a switch setting, bit c for channel c: one look-up
  // per block, and none of its work when a block has no listed row.
  std::uint8_t channels(unsigned switch_setting) const noexcept { return channels_[switch_setting % 16]; }

 private:
  std::array<std::uint8_t, 16> channels_{};
};

struct InterpolationThresholds {
  float range = 5.0f;
  float doppler = 0.25f;
};

// Fills the listed rows of `current` in place from its neighbour blocks;
// either neighbour may be missing.
void interpolate(PointBlock& current, const PointBlock* previous, const PointBlock* next, const MissingRows& missing,
                 const InterpolationThresholds& thresholds) noexcept;

class ElevationInterpolator {
 public:
  static Result<ElevationInterpolator> create(const ElevationInterpConfig& config);

  // Consumes one message and returns zero to three messages; the list stays
  // valid until the next call. Blocks leave two blocks late.
  const MessageList& process(const PipelineMessage& message);

  const ElevationInterpConfig& config() const noexcept { return config_; }

 private:
  explicit ElevationInterpolator(const ElevationInterpConfig& config);

  ElevationInterpConfig config_;
  MissingRows missing_;
  InterpolationThresholds thresholds_;
  // The two blocks held back, in two slots whose roles alternate, so that
  // a block is copied only in and out, never from one slot to the other.
  struct Held {
    PointBlock block;
    bool present = false;
  };
  std::array<Held, 2> held_{};
  std::size_t previous_ = 0;  // held_[previous_] is the older, held_[1 - previous_] the newer
  MessageList out_;
};

}  // namespace halvex::peltra
