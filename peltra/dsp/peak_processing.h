// One spectral peak: Gaussian refinement of its bin, conversion of the bin to
// a signed beat frequency, and the peak's own drop reason.
#pragma once

#include <optional>

#include "frame/point.h"
#include "peltra/contract/packet.h"

namespace halvex::peltra {

inline constexpr int kFftLength = 4096;
inline constexpr float kSampleRateHz = 250'000'000.0f;
inline constexpr float kBinWidthHz = 61035.15625f;  // sample rate / FFT length, exact
inline constexpr std::uint16_t kLowestUsableBin = 2;
inline constexpr float kNoiseReferenceCells = 768.0f;

struct PeakResult {
  float frequency_hz = 0;  // signed
  float magnitude = 0;
  float noise = 0;  // per cell: nme / 768
  DspDropReason drop_reason = DspDropReason::Unknown;
};

// Frequency of a fractional FFT bin; bins from 2048 up are negative
// frequencies. Absent when the bin lies outside [0, 4096) or the result is
// not finite.
std::optional<float> bin_to_frequency(float fractional_bin) noexcept;

PeakResult process_peak(const PeakRecord& peak) noexcept;

}  // namespace halvex::peltra
