// The peak computation, inlined into the pair loop of point generation.
// Private to peltra/dsp: its translation units are built without FMA
// contraction, which the float32 rounding order relies on.
#pragma once

#include <cmath>

#include "peltra/dsp/peak_processing.h"

namespace halvex::peltra::detail {

inline std::optional<float> bin_to_frequency_inline(float fractional_bin) noexcept {
  if (!(fractional_bin >= 0.0f) || fractional_bin >= static_cast<float>(kFftLength)) return std::nullopt;
  const float hz = fractional_bin < 2048.0f ? kBinWidthHz * fractional_bin
                                            : kBinWidthHz * fractional_bin - kSampleRateHz;
  if (!std::isfinite(hz)) return std::nullopt;
  return hz;
}

// Writes the fields one by one: a returned struct is assembled on the stack
// and copied with overlapping loads, which stall store forwarding.
inline void process_peak_into(const PeakRecord& peak, PeakResult& result) noexcept {
  DspDropReason primary = DspDropReason::Valid;
  DspDropReason fallback = DspDropReason::InvalidInterpolation;
  if (peak.mag_peak == 0) {
    primary = fallback = DspDropReason::InvalidPeakZeroPower;
  } else if (peak.nme == 0) {
    primary = fallback = DspDropReason::InvalidPeakZeroNme;
  } else if (peak.bin < kLowestUsableBin) {
    primary = fallback = DspDropReason::InvalidPeakLowFreqBin;
  }

  // Gaussian interpolation through the three magnitudes (ln 0 is -inf).
  const float l = std::log(static_cast<float>(peak.mag_prev));
  const float p = std::log(static_cast<float>(peak.mag_peak));
  const float r = std::log(static_cast<float>(peak.mag_next));
  const float d = ((l - r) * 0.5f) / ((l - (p + p)) + r);
  const float m = std::exp(((l - r) * -0.25f) * d + p);

  float fractional_bin;
  if (std::isnan(d) || std::fabs(d) >= 0.5f || std::isnan(m)) {
    fractional_bin = static_cast<float>(peak.bin);
    result.magnitude = static_cast<float>(peak.mag_peak);
    result.drop_reason = fallback;
  } else {
    fractional_bin = static_cast<float>(peak.bin) + d;
    result.magnitude = m;
    result.drop_reason = primary;
  }

  if (const std::optional<float> hz = bin_to_frequency_inline(fractional_bin)) {
    result.frequency_hz = *hz;
  } else {
    result.frequency_hz = 0.0f;
    if (result.drop_reason == DspDropReason::Valid) result.drop_reason = DspDropReason::InvalidPeakHighFreqBin;
  }
  result.noise = static_cast<float>(peak.nme) / kNoiseReferenceCells;
}

}  // namespace halvex::peltra::detail
