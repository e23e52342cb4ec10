// The inverse of the peak-to-point computation: targets at chosen ranges,
// radial velocities and angles turned into the up-ramp/down-ramp DSP message
// pair that the sensor would send for them. Used by the sensor simulator and
// by tests; computed in double precision so that the float32 point
// computation is the only source of rounding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "peltra/contract/packet.h"

namespace halvex::sim {

// One reflecting target seen by one receive channel.
struct SyntheticTarget {
  double range_m = 10.0;
  double radial_velocity_mps = 0.0;
  // Height of the Gaussian peak at its true (fractional) bin, and the raw
  // noise estimate (per-cell noise = nme / 768); the point's SNR is then
  // about magnitude * 768 / nme.
  double peak_magnitude = 1.0e6;
  std::uint16_t nme = 768;
};

// What the sensor reports for one ramp pair: one optional target per
// channel (absent = a zero-power peak, which gives an invalid point).
struct SyntheticRampPair {
  std::uint16_t ramp_count = 0;  // of the up-ramp; the down-ramp carries ramp_count + 1
  std::int16_t beamsteer = 0;    // azimuth in 0.002 degree steps, see beamsteer_for_azimuth
  std::uint8_t switch_setting = 0;
  std::uint8_t mirror_dir = 1;
  peltra::Timestamp timestamp;  // of the up-ramp; the down-ramp is one chirp (16384 ns) later
  std::array<std::optional<SyntheticTarget>, 8> targets{};
};

struct SynthesisSettings {
  double bandwidth_hz = 2.0e9;
  std::array<bool, 8> iq_mask{true, true, true, true, true, true, true, true};
  // Width of the Gaussian: ln magnitude falls by this much one bin away from
  // the true peak. Larger values make the neighbours smaller.
  double gaussian_curvature = 0.5;
};

struct DspMessagePair {
  peltra::DspMessage up;
  peltra::DspMessage down;
};

// Beat frequencies (Hz) of a target on the up- and down-ramp, signed as a
// complex FFT reports them; a real-only channel reports their magnitudes.
// A target is measurable when both lie within +-125 MHz (the Nyquist limit)
// and, on a real-only channel, when its Doppler shift (velocity / 7.75e-7 Hz)
// is positive and below its range shift (2 * B * range / 4911.8 Hz):
// otherwise the point comes out invalid or aliased, as it would from the sensor.
struct BeatFrequencies {
  double up_hz = 0;
  double down_hz = 0;
};
BeatFrequencies beat_frequencies(double range_m, double radial_velocity_mps, double bandwidth_hz) noexcept;

// The peak record of a Gaussian peak of height `magnitude` at `frequency_hz`
// (negative frequencies land in bins 2048 and up). Magnitudes are rounded to
// integers and clamped to the 32-bit range.
peltra::PeakRecord synthesize_peak(double frequency_hz, double magnitude, std::uint16_t nme,
                                   double gaussian_curvature = 0.5) noexcept;

// The nearest beam-steering code for an azimuth in radians (clamped to the
// 16-bit range, about +-65.5 degrees).
std::int16_t beamsteer_for_azimuth(double azimuth_rad) noexcept;

// Channel and switch setting of an elevation row 0..254 (even rows only:
// row = 32 * channel + 2 * switch_setting).
struct ElevationSlot {
  std::uint8_t channel = 0;
  std::uint8_t switch_setting = 0;
};
ElevationSlot elevation_slot(std::uint8_t elevation_idx) noexcept;

// The up-ramp and down-ramp messages of one ramp pair.
DspMessagePair synthesize_ramp_pair(const SyntheticRampPair& pair, const SynthesisSettings& settings = {}) noexcept;

}  // namespace halvex::sim
