// Inverts the range/velocity formulas and the Gaussian peak interpolation.
#include "sim/peak_synthesis.h"

#include <algorithm>
#include <cmath>

#include "core/units.h"

namespace halvex::sim {

namespace {

// Width of one FFT bin in Hz: 250 MHz over 4096 bins, about 61 kHz.
constexpr double kBinWidth = 250.0e6 / 4096.0;

std::uint32_t to_magnitude(double value) noexcept {
  // The negated test also turns NaN into 0. Values above the 32-bit maximum are clamped to it.
  if (!(value > 0.0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(value), 4294967295.0));
}

}  // namespace

BeatFrequencies beat_frequencies(double range_m, double radial_velocity_mps, double bandwidth_hz) noexcept {
  // range = (S * K / 2B) / 2 and velocity = (V * lambda/2) / 2, with
  // S = up - down and V = up + down on a complex channel.
  const double range_constant = 4911.79931640625;
  const double velocity_constant = static_cast<double>(7.75e-7f);
  const double range_sum = range_m * 4.0 * bandwidth_hz / range_constant;
  const double velocity_sum = radial_velocity_mps * 2.0 / velocity_constant;
  // Up and down are chosen so that up - down is the range sum and up + down the velocity sum. For
  // 10 m at 2 GHz and 0 m/s the range sum is near 16.29 MHz, so up is near +8.14 MHz and down near
  // -8.14 MHz.
  return {(range_sum + velocity_sum) * 0.5, (velocity_sum - range_sum) * 0.5};
}

peltra::PeakRecord synthesize_peak(double frequency_hz, double magnitude, std::uint16_t nme,
                                   double gaussian_curvature) noexcept {
  double fractional_bin = frequency_hz / kBinWidth;
  // Negative frequencies wrap into the upper bins: -8.14 MHz is bin -133.4, stored as bin 3963
  // with offset -0.4.
  if (fractional_bin < 0.0) fractional_bin += 4096.0;
  double bin = std::round(fractional_bin);
  if (bin > 65535.0) bin = 65535.0;
  if (bin < 0.0) bin = 0.0;
  const double offset = fractional_bin - bin;  // within [-0.5, 0.5]
  // Samples the Gaussian at bins -1, 0 and +1 around the stored bin. Their logarithms lie on a
  // parabola whose vertex is at offset, so a three-point parabolic fit gets offset back.
  auto at = [&](double k) { return magnitude * std::exp(-gaussian_curvature * (k - offset) * (k - offset)); };

  peltra::PeakRecord peak;
  peak.nme = nme;
  peak.bin = static_cast<std::uint16_t>(bin);
  peak.mag_prev = to_magnitude(at(-1.0));
  peak.mag_peak = to_magnitude(at(0.0));
  peak.mag_next = to_magnitude(at(1.0));
  return peak;
}

std::int16_t beamsteer_for_azimuth(double azimuth_rad) noexcept {
  // 0.1 rad is 5.73 degrees, which is 2864.8 steps and gives code 2865.
  const double steps = std::round(azimuth_rad * (180.0 / M_PI) / 0.002);
  return static_cast<std::int16_t>(std::clamp(steps, -32768.0, 32767.0));
}

ElevationSlot elevation_slot(std::uint8_t elevation_idx) noexcept {
  // Row 70 gives channel 2 and switch setting 3. An odd row gets the same slot as the even row
  // below it.
  return {static_cast<std::uint8_t>(elevation_idx / 32), static_cast<std::uint8_t>((elevation_idx % 32) / 2)};
}

DspMessagePair synthesize_ramp_pair(const SyntheticRampPair& pair, const SynthesisSettings& settings) noexcept {
  DspMessagePair out;
  peltra::DspMessage& up = out.up;
  up.timestamp = pair.timestamp;
  up.ramp_count = pair.ramp_count;
  up.laser_waveform = 0;
  up.beamsteer = pair.beamsteer;
  up.switch_setting = pair.switch_setting;
  up.mirror_dir = pair.mirror_dir;

  peltra::DspMessage& down = out.down;
  // Down starts as a copy of up, so only its time, ramp count and waveform differ. The loop below
  // overwrites all of its peaks. The ramp count wraps, so 65535 becomes 0.
  down = up;
  down.timestamp.set_count(pair.timestamp.count() + static_cast<unsigned __int128>(kRampPeriodNs));
  down.ramp_count = static_cast<std::uint16_t>(pair.ramp_count + 1);
  down.laser_waveform = 1;

  for (std::size_t ch = 0; ch < 8; ++ch) {
    const std::optional<SyntheticTarget>& target = pair.targets[ch];
    if (!target) {
      up.peaks[ch] = peltra::PeakRecord{768, 100, 0, 0, 0};
      down.peaks[ch] = peltra::PeakRecord{768, 100, 0, 0, 0};
      continue;
    }
    BeatFrequencies f = beat_frequencies(target->range_m, target->radial_velocity_mps, settings.bandwidth_hz);
    if (!settings.iq_mask[ch]) {  // a real-only FFT sees magnitudes only
      // Folding the sign moves a negative beat from the top bins to its mirror: -8.14 MHz lands at
      // bin 133 instead of 3963.
      f.up_hz = std::fabs(f.up_hz);
      f.down_hz = std::fabs(f.down_hz);
    }
    up.peaks[ch] = synthesize_peak(f.up_hz, target->peak_magnitude, target->nme, settings.gaussian_curvature);
    down.peaks[ch] = synthesize_peak(f.down_hz, target->peak_magnitude, target->nme, settings.gaussian_curvature);
  }
  return out;
}

}  // namespace halvex::sim
