// The peak computation, inlined into the pair loop of point generation.
// Private to peltra/dsp: its translation units are built without FMA
// contraction, which the float32 rounding order relies on.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "peltra/dsp/peak_processing.h"
#include "peltra/dsp/vector_math.h"

namespace halvex::peltra::detail {

inline std::optional<float> bin_to_frequency_inline(float fractional_bin) noexcept {
  if (!(fractional_bin >= 0.0f) || fractional_bin >= static_cast<float>(kFftLength)) return std::nullopt;
  const float hz =
      fractional_bin < 2048.0f ? kBinWidthHz * fractional_bin : kBinWidthHz * fractional_bin - kSampleRateHz;
  if (!std::isfinite(hz)) return std::nullopt;
  return hz;
}

// The Gaussian interpolation in three steps, so that a batch of peaks can
// run each step over all peaks at once (the libm calls back to back, the
// arithmetic between them vectorised) with the same operations per peak.

// Step 1: the natural logarithms of the three magnitudes (ln 0 is -inf).
inline void log_magnitudes(const PeakRecord& peak, float& l, float& p, float& r) noexcept {
  l = std::log(static_cast<float>(peak.mag_prev));
  p = std::log(static_cast<float>(peak.mag_peak));
  r = std::log(static_cast<float>(peak.mag_next));
}

// Step 2: the offset d of the true peak from the bin, and the argument of
// the exponential that gives the interpolated magnitude.
inline void interpolation_offset(float l, float p, float r, float& d, float& exponent) noexcept {
  d = ((l - r) * 0.5f) / ((l - (p + p)) + r);
  exponent = ((l - r) * -0.25f) * d + p;
}

// Step 3, after m = exp(exponent): reasons, frequency and noise. Writes the
// fields one by one (a returned struct is assembled on the stack and copied
// with overlapping loads, which stall store forwarding).
inline void finish_peak(const PeakRecord& peak, float d, float m, PeakResult& result) noexcept {
  DspDropReason primary = DspDropReason::Valid;
  DspDropReason fallback = DspDropReason::InvalidInterpolation;
  if (peak.mag_peak == 0) {
    primary = fallback = DspDropReason::InvalidPeakZeroPower;
  } else if (peak.nme == 0) {
    primary = fallback = DspDropReason::InvalidPeakZeroNme;
  } else if (peak.bin < kLowestUsableBin) {
    primary = fallback = DspDropReason::InvalidPeakLowFreqBin;
  }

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

inline void process_peak_into(const PeakRecord& peak, PeakResult& result) noexcept {
  float l, p, r, d, exponent;
  log_magnitudes(peak, l, p, r);
  interpolation_offset(l, p, r, d, exponent);
  finish_peak(peak, d, std::exp(exponent), result);
}

// All sixteen peaks of a ramp pair (up-ramp channels 0..7, then down-ramp
// channels 0..7), step by step: the 48 logarithms and the 16 exponentials
// as batches on the given path, the arithmetic per peak as above.
inline void process_peaks_of_pair(const DspMessage& up, const DspMessage& down, MathPath path,
                                  std::array<PeakResult, 16>& results) noexcept {
  constexpr std::size_t n = 16;
  auto peak = [&](std::size_t j) -> const PeakRecord& { return j < 8 ? up.peaks[j] : down.peaks[j - 8]; };
  // Rows of 16: the left neighbours' magnitudes, the peaks', the right
  // neighbours', turned into their logarithms in place.
  float logs[3 * n];
  for (std::size_t j = 0; j < n; ++j) {
    logs[j] = static_cast<float>(peak(j).mag_prev);
    logs[n + j] = static_cast<float>(peak(j).mag_peak);
    logs[2 * n + j] = static_cast<float>(peak(j).mag_next);
  }
  log_batch(path, logs, logs, 3 * n);
  const float* l = logs;
  const float* p = logs + n;
  const float* r = logs + 2 * n;
  float d[n], exponent[n], m[n];
  for (std::size_t j = 0; j < n; ++j) interpolation_offset(l[j], p[j], r[j], d[j], exponent[j]);
  exp_batch(path, exponent, m, n);
  for (std::size_t j = 0; j < n; ++j) finish_peak(peak(j), d[j], m[j], results[j]);
}

}  // namespace halvex::peltra::detail
