// Validation of the DSP settings and their resolution into DspParams.
#include "peltra/dsp/dsp_config.h"

#include <cmath>

#include "log/log.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_dsp::dsp_config";
}  // namespace

// None, and any value outside the enumerators, falls through to "none".
std::string_view to_string(VelocityDirection direction) noexcept {
  switch (direction) {
    case VelocityDirection::Forward:
      return "forward";
    case VelocityDirection::Reverse:
      return "reverse";
    case VelocityDirection::None:
      break;
  }
  return "none";
}

ReflectanceScale unit_reflectance_scale() noexcept {
  ReflectanceScale scale;
  scale.fill(1.0f);
  return scale;
}

// With pfa = 1e-6, pfa^(-1/768) is about 1.01815, so alpha is about 0.01815 × 768 ≈ 13.9.
float cfar_threshold_factor(float pfa) noexcept {
  // The exponent is the float32 nearest to -1/768.
  return (std::pow(pfa, -0.0013020834f) - 1.0f) * 768.0f;
}

// Only bandwidth and elevation FOV can fail. A pfa outside [1e-6, 1e-3] or an absent pfa still
// passes.
Status DspConfig::validate() const {
  // Written so that NaN fails both checks.
  if (!(bandwidth_hz >= 500'000'000.0f && bandwidth_hz <= 10'000'000'000.0f)) {
    return Error::format("Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]", bandwidth_hz);
  }
  if (!(elevation_fov_deg > 0.0f && elevation_fov_deg < 180.0f)) {
    return Error::format("Invalid elevation_fov_deg {}. Must be in range (0, 180)", elevation_fov_deg);
  }
  if (pfa && !(*pfa >= 1e-6f && *pfa <= 1e-3f)) {
    HLOG_WARN(kLogTarget, "Probability of False Alarm {} is outside typical range [1e-6, 1e-3]", *pfa);
  }
  return success();
}

// snr_threshold is set only when pfa is given, otherwise it stays absent. peaks_per_frame,
// discard_first_n_peaks and the file paths are not carried into the params.
Result<DspParams> DspConfig::resolve_into_params(const DspConfig& config, const VelocityCorrection& velocity_correction,
                                                 const ReflectanceScale& refl_scale, const PointBounds& bounds) {
  if (Status valid = config.validate(); !valid) return std::move(valid).error();

  DspParams params;
  if (config.pfa) {
    HLOG_INFO(kLogTarget, "Using Probability of False Alarm: {}", *config.pfa);
    params.snr_threshold = cfar_threshold_factor(*config.pfa);
  }
  params.bounds = bounds;
  params.iq_mask = config.iq_mask;
  params.velocity_correction = velocity_correction;
  params.bandwidth_hz = config.bandwidth_hz;
  params.elevation_fov_rad = config.elevation_fov_deg * kDegToRad;
  params.refl_scale = refl_scale;
  params.force_positive_range = config.force_positive_range;
  return params;
}

}  // namespace halvex::peltra
