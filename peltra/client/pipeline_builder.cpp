// The pipeline stages of a configuration, built in the order they log.
#include "peltra/client/pipeline_builder.h"

#include <fmt/ranges.h>

#include "log/log.h"
#include "peltra/dsp/reflectance_correction.h"
#include "peltra/dsp/velocity_correction.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_client::peltra_client";
}

// Each step that can fail returns its error at once, so nothing later is built. The calibration
// files are read before the bridge because PeltraBridge::create takes the loaded correction and
// scale.
Result<BuiltPipeline> build_points_pipeline(const PeltraConfig& config, BatchReceiver input, FrameHandover handover) {
  const PointBounds bounds = config.bounds.to_point_bounds();

  // Without a velocity-correction file the correction stays disabled with direction None. With a
  // file, from_tables starts it in the Forward direction and applies vel_corr_factor.
  VelocityCorrection velocity_correction = VelocityCorrection::disabled();
  if (config.dsp.vel_corr_file) {
    HLOG_INFO(kLogTarget, "Loading velocity correction from: {}", *config.dsp.vel_corr_file);
    auto tables = load_velocity_correction_coefficients(*config.dsp.vel_corr_file);
    if (!tables.ok()) return std::move(tables).error();
    velocity_correction = VelocityCorrection::from_tables(tables->forward, tables->reverse, config.dsp.vel_corr_factor);
  }

  // Without a scale file, each of the 128 elevation rows keeps the factor 1.0.
  ReflectanceScale reflectance = unit_reflectance_scale();
  if (config.dsp.refl_scale_file) {
    HLOG_INFO(kLogTarget, "Loading reflectance scale factors from: {}", *config.dsp.refl_scale_file);
    auto factors = load_reflectance_scale_factors(*config.dsp.refl_scale_file);
    if (!factors.ok()) return std::move(factors).error();
    reflectance = *factors;
  }

  auto bridge = PeltraBridge::create(config.dsp, velocity_correction, reflectance, bounds);
  if (!bridge.ok()) return std::move(bridge).error();

  SpatialOutlierFilter spatial_filter(config.spatial_filter);

  // The interpolator exists only when at least one missing elevation is listed. An empty list
  // hands std::nullopt to the pipeline.
  std::optional<ElevationInterpolator> interpolator;
  const ElevationInterpConfig& interp = config.elevation_interp;
  if (!interp.missing_elevations.empty()) {
    HLOG_INFO(kLogTarget, "  Elevation interpolator:");
    HLOG_INFO(kLogTarget, "    Missing elevations: [{}]", fmt::join(interp.missing_elevations, ", "));
    HLOG_INFO(kLogTarget, "    Range threshold: {} m", interp.range_threshold);
    HLOG_INFO(kLogTarget, "    Doppler threshold: {} m/s", interp.doppler_threshold);
    auto created = ElevationInterpolator::create(interp);
    if (!created.ok()) return std::move(created).error();
    interpolator.emplace(std::move(created).value());
  }

  // The assembler moves into the pipeline. The paired reader goes back to the caller, who takes
  // finished frames from it under the given hand-over.
  auto [assembler, reader] = FrameAssembler::create(config.frame_assembler.filter_invalid_points, handover);
  auto pipeline =
      std::make_unique<PointsPipeline>(std::move(input), std::move(bridge).value(), std::move(spatial_filter),
                                       std::move(interpolator), std::move(assembler));
  return BuiltPipeline{std::move(pipeline), std::move(reader)};
}

}  // namespace halvex::peltra
