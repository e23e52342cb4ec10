// Synthesis of the sensor's spectral peaks for a wanted range and radial
// velocity: the inverse of the peak-pair mathematics of the DSP, so that the
// client's DSP turns the synthesised pair back into the same point.
#pragma once

#include <cstdint>

#include "peltra/contract/packet.h"

namespace halvex::peltra::sim {

struct SynthesisedPair {
  PeakRecord up;
  PeakRecord down;
};

// The up- and down-ramp peaks of one channel (complex FFT) for a target at
// `range` metres moving at `radial_vel` m/s, with interpolated magnitude
// `magnitude` and raw noise estimate `nme`. Ranges must stay within what the
// FFT resolves (about 0.2 to 150 m at 2 GHz).
SynthesisedPair synthesise_peak_pair(float range, float radial_vel, float magnitude, std::uint16_t nme,
                                     float bandwidth_hz) noexcept;

// One peak whose Gaussian interpolation gives `frequency_hz` and `magnitude`.
PeakRecord synthesise_peak(double frequency_hz, double magnitude, std::uint16_t nme) noexcept;

}  // namespace halvex::peltra::sim
