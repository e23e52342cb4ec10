// Point generation in float32, each operation in the order that fixes its
// rounding (this file is built without FMA contraction).
#include "peltra/dsp/point_generation.h"

#include <cmath>
#include <limits>

#include "peltra/dsp/peak_math.h"
#include "peltra/dsp/point_lanes.h"

namespace halvex::peltra {

namespace {

// The reason shared by all channels when the two ramps do not belong together.
DspDropReason pair_mismatch(const DspMessage& up, const DspMessage& down) noexcept {
  // The first failing check names the mismatch: the up-ramp must carry waveform 0 and the
  // down-ramp waveform 1, then the counts, switch setting and beamsteer must agree.
  if (up.laser_waveform != 0 || down.laser_waveform != 1) return DspDropReason::LaserWaveformMismatch;
  // The sum is cut back to 16 bits, so the counter wraps: an up-ramp count of 65535 pairs with a
  // down-ramp count of 0.
  if (down.ramp_count != static_cast<std::uint16_t>(up.ramp_count + 1)) return DspDropReason::RampCountMismatch;
  if (down.switch_setting != up.switch_setting) return DspDropReason::SwitchSettingMismatch;
  if (down.beamsteer != up.beamsteer) return DspDropReason::BeamsteerMismatch;
  return DspDropReason::Valid;
}

// A limit fails when present and the value lies strictly beyond it; NaN passes.
bool outside(float value, const std::optional<float>& min, const std::optional<float>& max) noexcept {
  // Comparisons with NaN are false on both sides, so a NaN value never fails; an absent limit is
  // skipped.
  return (min && *min > value) || (max && value > *max);
}

DspDropReason bounds_reason(const Point& point, const PointBounds& b) noexcept {
  // Checked in the order range, velocity, azimuth, elevation; the first limit exceeded gives the
  // reason, and the AVX2 kernel keeps that priority.
  if (outside(point.range, b.range_min, b.range_max)) return DspDropReason::RangeBoundsExceeded;
  if (outside(point.radial_vel, b.radial_vel_min, b.radial_vel_max)) return DspDropReason::DopplerBoundsExceeded;
  if (outside(point.azimuth, b.azimuth_min, b.azimuth_max)) return DspDropReason::AzimuthBoundsExceeded;
  if (outside(point.elevation, b.elevation_min, b.elevation_max)) return DspDropReason::ElevationBoundsExceeded;
  return DspDropReason::Valid;
}

// The parameters as the vector kernel reads them.
detail::PairLanes pair_lanes(const DspMessage& up, const DspMessage& down, const DspParams& params) noexcept {
  // Absent limits become infinities so the kernel can compare every lane against all four limits
  // without branches.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  detail::PairLanes in;
  in.up = up.peaks.data();
  in.down = down.peaks.data();
  in.mismatch = pair_mismatch(up, down);
  // All bits set, so the kernel's blend, which reads each lane's top bit, picks the complex branch
  // for that channel.
  for (std::size_t i = 0; i < 8; ++i) in.complex[i] = params.iq_mask[i] ? -1 : 0;
  in.use_snr_threshold = params.snr_threshold.has_value();
  in.snr_threshold = params.snr_threshold.value_or(0.0f);
  const PointBounds& b = params.bounds;
  const std::optional<float>* mins[4] = {&b.range_min, &b.radial_vel_min, &b.azimuth_min, &b.elevation_min};
  const std::optional<float>* maxs[4] = {&b.range_max, &b.radial_vel_max, &b.azimuth_max, &b.elevation_max};
  for (std::size_t k = 0; k < 4; ++k) {
    in.bound_min[k] = mins[k]->value_or(-kInf);
    in.bound_max[k] = maxs[k]->value_or(kInf);
  }
  const VelocityCorrection& vc = params.velocity_correction;
  if (vc.direction != VelocityDirection::None && vc.factor != 0.0f) {
    // The kernel reads this pointer flat as row * 3 + k, so the table's rows of three floats must
    // lie back to back; a null pointer means no correction.
    in.coefficients = (vc.direction == VelocityDirection::Reverse ? vc.reverse : vc.forward)[0].data();
    in.velocity_factor = vc.factor;
  }
  // Same grouping as the scalar path: beamsteer times unit is rounded before the conversion, so
  // both paths get the same bits.
  in.azimuth = (static_cast<float>(up.beamsteer) * kBeamsteerUnitDeg) * kDegToRad;
  in.theta = kRadToDeg * in.azimuth;
  // Integer division: a ramp count of 100 gives azimuth index 3.
  in.azimuth_idx = static_cast<std::uint16_t>(up.ramp_count / 32);
  in.switch_setting = up.switch_setting;
  in.two_bandwidth = params.bandwidth_hz + params.bandwidth_hz;
  in.fov = params.elevation_fov_rad;
  in.row_step = params.elevation_fov_rad / kElevationDivisor;
  in.refl_scale = params.refl_scale.data();
  in.force_positive_range = params.force_positive_range;
  return in;
}

}  // namespace

void process_peak_pair_into(const DspMessage& up, const DspMessage& down, const DspParams& params,
                            PointArray& out) noexcept {
  process_peak_pair_into(up, down, params, out, best_math_path());
}

void process_peak_pair_into(const DspMessage& up, const DspMessage& down, const DspParams& params, PointArray& out,
                            MathPath path) noexcept {
  // Only Avx2 takes the lane kernel; any other path runs the scalar code with the C library's
  // logarithm and exponential.
  if (path == MathPath::Avx2) {
    detail::process_pair_lanes_avx2(pair_lanes(up, down, params), out.data());
  } else {
    detail::process_peak_pair_scalar(up, down, params, out, MathPath::Scalar);
  }
}

namespace detail {

void process_peak_pair_scalar(const DspMessage& up, const DspMessage& down, const DspParams& params, PointArray& out,
                              MathPath transcendentals) noexcept {
  // When the pair is mismatched, every channel carries that reason and the per-channel checks are
  // skipped, but the point values are still computed.
  const DspDropReason mismatch = pair_mismatch(up, down);
  const bool consistent = mismatch == DspDropReason::Valid;

  // Quantities shared by the eight channels.
  const float azimuth = (static_cast<float>(up.beamsteer) * kBeamsteerUnitDeg) * kDegToRad;
  const float fov = params.elevation_fov_rad;
  const float row_step = fov / kElevationDivisor;
  const auto azimuth_idx = static_cast<std::uint16_t>(up.ramp_count / 32);
  const float two_bandwidth = params.bandwidth_hz + params.bandwidth_hz;
  const VelocityCorrection& vc = params.velocity_correction;
  const bool correct_velocity = vc.direction != VelocityDirection::None && vc.factor != 0.0f;
  const CoefficientTable& coefficients = vc.direction == VelocityDirection::Reverse ? vc.reverse : vc.forward;
  const float theta = kRadToDeg * azimuth;

  // All sixteen peaks first: their independent logarithms overlap better.
  std::array<PeakResult, 16> peaks;
  detail::process_peaks_of_pair(up, down, transcendentals, peaks);

  for (std::size_t i = 0; i < 8; ++i) {
    const PeakResult& u = peaks[i];
    const PeakResult& w = peaks[8 + i];
    const float a = u.frequency_hz;
    const float b = w.frequency_hz;
    const bool complex = params.iq_mask[i];
    // A real channel drops the sign of its beat frequencies; a complex one keeps it.
    const float up_hz = complex ? a : std::fabs(a);
    const float down_hz = complex ? b : std::fabs(b);

    DspDropReason reason = mismatch;
    if (consistent) {
      // The first matching check wins: zero range, negative range, SNR, then the peaks' own
      // reasons. A peak without a frequency reports 0 Hz, so two such peaks give zero range before
      // their own reasons are seen.
      if (up_hz == down_hz) {
        reason = DspDropReason::InvalidPointZeroRange;
      } else if (down_hz > up_hz) {
        reason = DspDropReason::InvalidPointNegativeRange;
      } else if (params.snr_threshold &&
                 (*params.snr_threshold * u.noise >= u.magnitude || *params.snr_threshold * w.noise >= w.magnitude)) {
        reason = DspDropReason::InvalidPeakSnrThreshold;
      } else {
        reason = u.drop_reason != DspDropReason::Valid ? u.drop_reason : w.drop_reason;
      }
    }

    Point& point = out[i];
    // Complex channels take range from the difference and velocity from the sum of signed
    // frequencies; real channels the other way round on the unsigned ones.
    const float range_sum = complex ? up_hz - down_hz : up_hz + down_hz;
    const float velocity_sum = complex ? a + b : up_hz - down_hz;
    // Example: a range_sum of 1 MHz with a bandwidth of 1 GHz gives (1e6 * 4911.8) / 2e9 = 2.456,
    // halved to about 1.228.
    point.range = ((range_sum * kRangeConstant) / two_bandwidth) * 0.5f;
    if (params.force_positive_range) point.range = std::fabs(point.range);
    point.radial_vel = (velocity_sum * kVelocityConstant) * 0.5f;

    // Channel i starts at 32 * i, offset by twice the switch setting and wrapped to a byte:
    // channel 3 with setting 5 gives 106, channel 7 with setting 20 gives 264 % 256 = 8.
    point.elevation_idx = static_cast<std::uint8_t>((32 * i + 2 * std::size_t{up.switch_setting}) % 256);
    point.azimuth = azimuth;
    // The row step is negative, so elevation falls from fov / 2 at index 0 to -fov / 2 at index
    // 254.
    point.elevation = (fov * 0.5f) + (static_cast<float>(point.elevation_idx) * row_step);
    point.azimuth_idx = azimuth_idx;

    const std::size_t row = point.elevation_idx / 2;
    if (correct_velocity) {
      const auto& c = coefficients[row];
      // Horner form of c2 * theta^2 + c1 * theta + c0, divided by 100, then scaled by the factor
      // and added to the velocity.
      const float correction = (((c[2] * theta) + c[1]) * theta + c[0]) / 100.0f;
      point.radial_vel += vc.factor * correction;
    }

    // Bounds are tested only on otherwise valid points, and on the final values: the corrected
    // velocity and the range after force_positive_range.
    if (consistent && reason == DspDropReason::Valid) reason = bounds_reason(point, params.bounds);

    const float scale = params.refl_scale[row];
    const float magnitude_sum = u.magnitude + w.magnitude;
    // SNR and reflectance are filled for every point, dropped or not, both scaled by the row's
    // factor.
    point.snr = (magnitude_sum / (u.noise + w.noise)) * scale;
    point.reflectance = ((point.range * point.range) * (magnitude_sum * 0.5f)) * scale;
    point.drop_reason = reason;
  }
}

}  // namespace detail

PointArray process_peak_pair(const DspMessage& up, const DspMessage& down, const DspParams& params) noexcept {
  PointArray points;
  process_peak_pair_into(up, down, params, points);
  return points;
}

}  // namespace halvex::peltra
