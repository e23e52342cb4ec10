// The user-facing DSP settings (DspConfig) and the resolved parameter set
// (DspParams) that the peak-to-point computation reads for every ramp pair.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/units.h"

namespace halvex::peltra {

inline constexpr std::size_t kElevationRows = 128;  // elevation_idx / 2

// Limits applied to valid points; an absent limit does not filter.
// Angles are in radians.
struct PointBounds {
  std::optional<float> range_min;
  std::optional<float> range_max;
  std::optional<float> radial_vel_min;
  std::optional<float> radial_vel_max;
  std::optional<float> azimuth_min;
  std::optional<float> azimuth_max;
  std::optional<float> elevation_min;
  std::optional<float> elevation_max;
};

// Which velocity-correction table applies to the next ramp pair. The scan
// mirror reverses every frame, so the bridge flips it at every frame end.
enum class VelocityDirection : std::uint8_t { None, Forward, Reverse };

// "forward", "reverse" or "none".
std::string_view to_string(VelocityDirection direction) noexcept;

using CoefficientTable = std::array<std::array<float, 3>, kElevationRows>;  // c0, c1, c2 per row

struct VelocityCorrection {
  CoefficientTable forward{};
  CoefficientTable reverse{};
  float factor = 1.0f;
  VelocityDirection direction = VelocityDirection::None;

  // Correction off: the tables are never read.
  static VelocityCorrection disabled() noexcept { return {}; }
  // Loaded tables, starting in the forward direction.
  static VelocityCorrection from_tables(const CoefficientTable& forward, const CoefficientTable& reverse,
                                        float factor) noexcept {
    return VelocityCorrection{forward, reverse, factor, VelocityDirection::Forward};
  }
};

using ReflectanceScale = std::array<float, kElevationRows>;

// 128 factors of 1.0: the reflectance scale without a calibration file.
ReflectanceScale unit_reflectance_scale() noexcept;

struct DspParams {
  std::optional<float> snr_threshold;  // CFAR factor alpha derived from pfa
  PointBounds bounds;
  std::array<bool, 8> iq_mask{true, true, true, true, true, true, true, true};
  VelocityCorrection velocity_correction;
  float bandwidth_hz = 2'000'000'000.0f;
  float elevation_fov_rad = 22.5f * kDegToRad;
  ReflectanceScale refl_scale = unit_reflectance_scale();
  bool force_positive_range = false;
};

struct DspConfig {
  std::optional<std::uint16_t> peaks_per_frame;
  std::optional<float> pfa;
  std::array<bool, 8> iq_mask{true, true, true, true, true, true, true, true};
  std::optional<std::string> vel_corr_file;
  float vel_corr_factor = 1.0f;
  std::optional<std::string> refl_scale_file;
  float bandwidth_hz = 2'000'000'000.0f;
  float elevation_fov_deg = 22.5f;
  bool force_positive_range = false;
  std::optional<std::uint16_t> discard_first_n_peaks;

  // The two range checks; an unusual pfa only logs a warning.
  Status validate() const;

  // Validates `config` and resolves it, with the supplied tables and bounds,
  // into the parameter set.
  static Result<DspParams> resolve_into_params(const DspConfig& config, const VelocityCorrection& velocity_correction,
                                               const ReflectanceScale& refl_scale, const PointBounds& bounds);

  bool operator==(const DspConfig&) const = default;
};

// alpha = 768 * (pfa^(-1/768) - 1), in float32.
float cfar_threshold_factor(float pfa) noexcept;

}  // namespace halvex::peltra
