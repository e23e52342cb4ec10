// One peak: interpolation, bin-to-frequency conversion and the peak's reason.
#include "peltra/dsp/peak_processing.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace halvex::peltra {
namespace {

// Magnitudes of a Gaussian peak of height 1e6 whose true position is
// `offset` bins from `bin` (ln magnitude falls by 0.5 per squared bin).
PeakRecord gaussian_peak(std::uint16_t bin, double offset, std::uint16_t nme = 768) {
  auto at = [&](double k) {
    return static_cast<std::uint32_t>(std::lround(1e6 * std::exp(-0.5 * (k - offset) * (k - offset))));
  };
  return PeakRecord{nme, bin, at(-1), at(0), at(1)};
}

struct PeakCase {
  const char* name;
  PeakRecord peak;
  DspDropReason reason;
  double frequency_hz;  // expected, within float32 resolution (0 means exactly 0)
  double magnitude;     // expected, within 1e-5 relative
};

TEST(ProcessPeak, ReasonsFrequenciesAndMagnitudes) {
  constexpr double kBin = 61035.15625;
  const PeakCase cases[] = {
      // Symmetric neighbours: d = 0, the magnitude is the peak's own.
      {"symmetric", {768, 100, 500, 1000, 500}, DspDropReason::Valid, 100 * kBin, 1000},
      // All three equal: d = 0/0 is NaN, interpolation is bad.
      {"flat", {768, 100, 700, 700, 700}, DspDropReason::InvalidInterpolation, 100 * kBin, 700},
      {"no left neighbour", {768, 100, 0, 1000, 500}, DspDropReason::InvalidInterpolation, 100 * kBin, 1000},
      {"no right neighbour", {768, 100, 500, 1000, 0}, DspDropReason::InvalidInterpolation, 100 * kBin, 1000},
      // Neighbour larger than the peak: |d| >= 0.5.
      {"not a maximum", {768, 100, 2000, 1000, 10}, DspDropReason::InvalidInterpolation, 100 * kBin, 1000},
      {"bin 1, good interpolation", gaussian_peak(1, 0.25), DspDropReason::InvalidPeakLowFreqBin, 1.25 * kBin, 1e6},
      {"bin 0", {768, 0, 500, 1000, 500}, DspDropReason::InvalidPeakLowFreqBin, 0, 1000},
      {"bin 2047, d = 0.4", gaussian_peak(2047, 0.4), DspDropReason::Valid, 2047.4 * kBin, 1e6},
      {"bin 3000, d = 0", {768, 3000, 500, 1000, 500}, DspDropReason::Valid, 3000 * kBin - 250e6, 1000},
      {"bin 2048 is -125 MHz", {768, 2048, 500, 1000, 500}, DspDropReason::Valid, -125e6, 1000},
      {"bin 4095, d = -0.3", gaussian_peak(4095, -0.3), DspDropReason::Valid, 4094.7 * kBin - 250e6, 1e6},
      // Beyond the FFT: a good interpolation becomes a conversion failure,
      // a bad one keeps its own reason.
      {"bin 5000, good", gaussian_peak(5000, 0.1), DspDropReason::InvalidPeakHighFreqBin, 0, 1e6},
      {"bin 5000, bad", {768, 5000, 0, 1000, 0}, DspDropReason::InvalidInterpolation, 0, 1000},
      {"bin 4096, d = 0.1", gaussian_peak(4096, 0.1), DspDropReason::InvalidPeakHighFreqBin, 0, 1e6},
      {"bin 4096, d = -0.4", gaussian_peak(4096, -0.4), DspDropReason::Valid, 4095.6 * kBin - 250e6, 1e6},
      {"zero power", {768, 100, 500, 0, 500}, DspDropReason::InvalidPeakZeroPower, 100 * kBin, 0},
      {"zero noise", {0, 100, 500, 1000, 500}, DspDropReason::InvalidPeakZeroNme, 100 * kBin, 1000},
      {"zero power before zero noise", {0, 1, 500, 0, 500}, DspDropReason::InvalidPeakZeroPower, 1 * kBin, 0},
      {"zero noise before low bin", {0, 1, 500, 1000, 500}, DspDropReason::InvalidPeakZeroNme, 1 * kBin, 1000},
  };
  for (const PeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PeakResult r = process_peak(c.peak);
    EXPECT_EQ(static_cast<int>(r.drop_reason), static_cast<int>(c.reason));
    if (c.frequency_hz == 0) {
      EXPECT_EQ(r.frequency_hz, 0.0f);
    } else {
      // The product is rounded near 250 MHz (16 Hz steps) before the
      // negative half is shifted down.
      EXPECT_NEAR(r.frequency_hz, c.frequency_hz, std::max(std::fabs(c.frequency_hz) * 1e-6, 32.0));
    }
    EXPECT_NEAR(r.magnitude, c.magnitude, c.magnitude * 1e-5);
    EXPECT_EQ(r.noise, static_cast<float>(c.peak.nme) / 768.0f);
  }
}

TEST(ProcessPeak, InterpolatedOffsetMatchesTheGaussian) {
  for (const double offset : {-0.45, -0.2, 0.0, 0.1, 0.3, 0.49}) {
    const PeakResult r = process_peak(gaussian_peak(500, offset));
    EXPECT_EQ(r.drop_reason, DspDropReason::Valid) << offset;
    EXPECT_NEAR(r.frequency_hz / 61035.15625, 500 + offset, 1e-4) << offset;
    EXPECT_NEAR(r.magnitude, 1e6, 2.0) << offset;
  }
}

TEST(BinToFrequency, PositiveAndNegativeHalvesOfTheSpectrum) {
  EXPECT_EQ(bin_to_frequency(0.0f), 0.0f);
  EXPECT_EQ(bin_to_frequency(1.0f), 61035.15625f);
  EXPECT_EQ(bin_to_frequency(2047.4f), 61035.15625f * 2047.4f);
  EXPECT_GT(*bin_to_frequency(2047.99f), 124.99e6f);
  EXPECT_EQ(bin_to_frequency(2048.0f), -125e6f);
  EXPECT_EQ(bin_to_frequency(3000.0f), 61035.15625f * 3000.0f - 250e6f);
  EXPECT_NEAR(*bin_to_frequency(3000.0f), 3000 * 61035.15625 - 250e6, 16.0);
  EXPECT_LT(*bin_to_frequency(4095.99f), 0.0f);
  EXPECT_FALSE(bin_to_frequency(4096.0f).has_value());
  EXPECT_FALSE(bin_to_frequency(-0.01f).has_value());
  EXPECT_FALSE(bin_to_frequency(NAN).has_value());
  EXPECT_FALSE(bin_to_frequency(INFINITY).has_value());
}

}  // namespace
}  // namespace halvex::peltra
