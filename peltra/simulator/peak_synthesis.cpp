// Inverse peak mathematics: Gaussian peak shapes placed so that three-point
// Gaussian interpolation recovers the wanted bin exactly.
#include "peltra/simulator/peak_synthesis.h"

#include <algorithm>
#include <cmath>

namespace halvex::peltra::sim {

namespace {

constexpr double kBinWidthHz = 250'000'000.0 / 4096.0;
constexpr double kRangeConstant = 4911.79931640625;  // c * chirp duration
constexpr double kHalfWavelength = 7.75e-7;
constexpr double kPeakSharpness = 0.7;  // ln-magnitude falls by this per bin squared

std::uint32_t to_magnitude(double m) noexcept {
  return static_cast<std::uint32_t>(std::clamp(std::lround(m), 1L, 4'000'000'000L));
}

}  // namespace

PeakRecord synthesise_peak(double frequency_hz, double magnitude, std::uint16_t nme) noexcept {
  double fractional_bin = frequency_hz / kBinWidthHz;
  if (fractional_bin < 0) fractional_bin += 4096.0;
  double bin = std::round(fractional_bin);
  // Keep the offset strictly inside (-0.5, 0.5): the interpolation rejects
  // anything at the edge.
  const double offset = std::clamp(fractional_bin - bin, -0.49, 0.49);
  if (bin >= 4096) bin -= 4096;
  PeakRecord peak;
  peak.nme = nme;
  peak.bin = static_cast<std::uint16_t>(bin);
  peak.mag_peak = to_magnitude(magnitude * std::exp(-kPeakSharpness * offset * offset));
  peak.mag_prev = to_magnitude(magnitude * std::exp(-kPeakSharpness * (1 + offset) * (1 + offset)));
  peak.mag_next = to_magnitude(magnitude * std::exp(-kPeakSharpness * (1 - offset) * (1 - offset)));
  return peak;
}

SynthesisedPair synthesise_peak_pair(float range, float radial_vel, float magnitude, std::uint16_t nme,
                                     float bandwidth_hz) noexcept {
  // range = S * K / (4 B) and radial_vel = V * lambda / 4, where S = up - down
  // and V = up + down are the sum and difference of the beat frequencies.
  const double range_sum = static_cast<double>(range) * 4.0 * bandwidth_hz / kRangeConstant;
  const double velocity_sum = static_cast<double>(radial_vel) * 2.0 / kHalfWavelength;
  const double up = (range_sum + velocity_sum) * 0.5;
  const double down = (velocity_sum - range_sum) * 0.5;
  return {synthesise_peak(up, magnitude, nme), synthesise_peak(down, magnitude, nme)};
}

}  // namespace halvex::peltra::sim
