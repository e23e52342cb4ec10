// Fills configured unusable elevation rows with the mean of the rows just
// above and below at the same azimuth step, when both are valid, come from
// consecutive ramp pairs and agree in range and radial velocity. Listed
// points that cannot be filled are marked InvalidInterpolation.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "peltra/pipeline/message.h"

namespace halvex::peltra {

struct ElevationInterpConfig {
  float range_threshold = 5.0f;     // metres: neighbours' ranges must differ by less
  float doppler_threshold = 0.25f;  // m/s: neighbours' radial velocities must differ by less
  std::vector<std::uint8_t> missing_elevations;  // even rows, neither 0 nor 254

  // The first invalid entry, in list order.
  Status validate() const;
};

// Rows of one channel/switch grid: row e is (channel e / 32, switch (e / 2) % 16).
class MissingRows {
 public:
  void insert(std::uint8_t elevation_idx) noexcept { bits_.set(key(elevation_idx / 32, (elevation_idx / 2) % 16)); }
  bool contains(unsigned channel, unsigned switch_setting) const noexcept {
    return bits_.test(key(channel, switch_setting));
  }

 private:
  static std::size_t key(unsigned channel, unsigned switch_setting) noexcept {
    return (channel % 8) * 16 + switch_setting % 16;
  }
  std::bitset<128> bits_;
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
  std::optional<PointBlock> previous_;
  std::optional<PointBlock> current_;
  MessageList out_;
};

}  // namespace halvex::peltra
