// Validation of the DSP settings and their resolution into DspParams.
#include "peltra/dsp/dsp_config.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace halvex::peltra {
namespace {

using testing_support::log_records;
using testing_support::stderr_of_logged_child;

// One validate case: when error is null the settings must pass, and otherwise the exact message is
// expected.
struct ValidateCase {
  float bandwidth_hz;
  float elevation_fov_deg;
  const char* error;  // null when valid
};

// Bandwidth must lie in the closed range from 0.5 to 10 GHz, and the field of view in the open
// range from 0 to 180. The message prints the shortest text that reads back as the same float, so
// 499999968 appears as 499999970. NaN is refused as well.
TEST(DspConfig, ValidateChecksBandwidthThenFieldOfView) {
  const ValidateCase cases[] = {
      {500'000'000.0f, 22.5f, nullptr},
      {10'000'000'000.0f, 22.5f, nullptr},
      // The float just below 0.5 GHz. (499,999,990 itself rounds to exactly
      // 500,000,000 as a float32 and is therefore accepted.)
      {499'999'968.0f, 22.5f, "Invalid bandwidth 499999970 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {10'000'001'024.0f, 22.5f, "Invalid bandwidth 10000001000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {NAN, 22.5f, "Invalid bandwidth nan Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {2e9f, 0.0f, "Invalid elevation_fov_deg 0. Must be in range (0, 180)"},
      {2e9f, 180.0f, "Invalid elevation_fov_deg 180. Must be in range (0, 180)"},
      {2e9f, -5.0f, "Invalid elevation_fov_deg -5. Must be in range (0, 180)"},
      {2e9f, 179.9f, nullptr},
      {1e8f, 0.0f, "Invalid bandwidth 100000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},  // first check wins
  };
  for (const ValidateCase& c : cases) {
    // A fresh default config for each case, so only these two fields vary.
    DspConfig config;
    config.bandwidth_hz = c.bandwidth_hz;
    config.elevation_fov_deg = c.elevation_fov_deg;
    const Status status = config.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.bandwidth_hz << " " << c.elevation_fov_deg;
    } else {
      // ASSERT ends the case before error() is read on a status that unexpectedly succeeded.
      ASSERT_FALSE(status.ok()) << c.error;
      EXPECT_EQ(status.error().message(), c.error);
      // resolve_into_params returns the same error unchanged.
      const Result<DspParams> params =
          DspConfig::resolve_into_params(config, VelocityCorrection::disabled(), unit_reflectance_scale(), {});
      ASSERT_FALSE(params.ok());
      EXPECT_EQ(params.error().message(), c.error);
    }
  }
}

// Smaller false-alarm probabilities give larger factors, each expected within 0.01 of the listed
// value.
TEST(DspConfig, ThresholdFactorFromFalseAlarmProbability) {
  const struct {
    float pfa;
    float alpha;
  } cases[] = {{1e-6f, 13.94f}, {1e-4f, 9.27f}, {1e-3f, 6.94f}, {0.01f, 4.62f}};
  for (const auto& c : cases) {
    DspConfig config;
    config.pfa = c.pfa;
    const Result<DspParams> params =
        DspConfig::resolve_into_params(config, VelocityCorrection::disabled(), unit_reflectance_scale(), {});
    ASSERT_TRUE(params.ok());
    ASSERT_TRUE(params->snr_threshold.has_value());
    EXPECT_NEAR(*params->snr_threshold, c.alpha, 0.01f) << c.pfa;
  }
  // Calling the factor function directly bypasses resolution, so edge inputs reach the formula: 0
  // gives infinity, a negative value gives NaN and 1 gives 0.
  EXPECT_TRUE(std::isinf(cfar_threshold_factor(0.0f)));
  EXPECT_TRUE(std::isnan(cfar_threshold_factor(-0.5f)));
  EXPECT_EQ(cfar_threshold_factor(1.0f), 0.0f);
}

// With no pfa there is no SNR threshold. The other defaults are a 22.5 degree field of view, unit
// scale factors, no velocity correction, 2 GHz, an all-true iq_mask and no forced positive range.
TEST(DspConfig, DefaultsResolveToNeutralParameters) {
  const Result<DspParams> params =
      DspConfig::resolve_into_params(DspConfig{}, VelocityCorrection::disabled(), unit_reflectance_scale(), {});
  ASSERT_TRUE(params.ok());
  EXPECT_FALSE(params->snr_threshold.has_value());
  // Exact equality holds only if degrees become radians by a single float multiply with this
  // constant.
  EXPECT_EQ(params->elevation_fov_rad, 22.5f * 0.017453292f);
  EXPECT_NEAR(params->elevation_fov_rad, 0.3927f, 1e-4f);
  for (float g : params->refl_scale) EXPECT_EQ(g, 1.0f);
  EXPECT_EQ(params->velocity_correction.direction, VelocityDirection::None);
  EXPECT_EQ(params->bandwidth_hz, 2e9f);
  for (bool complex : params->iq_mask) EXPECT_TRUE(complex);
  EXPECT_FALSE(params->force_positive_range);
  // The factor is the float nearest pi/180, bit for bit.
  float expected_bits = 0;
  const std::uint32_t bits = 0x3C8EFA35u;
  // memcpy copies the bit pattern into a float without breaking aliasing rules.
  std::memcpy(&expected_bits, &bits, sizeof bits);
  EXPECT_EQ(kDegToRad, expected_bits);
}

// Every supplied setting and table entry must arrive in DspParams unchanged.
TEST(DspConfig, SuppliedTablesAndSettingsAreCarriedOver) {
  DspConfig config;
  config.iq_mask = {true, false, true, false, true, false, true, false};
  config.bandwidth_hz = 1e9f;
  config.elevation_fov_deg = 30.0f;
  config.force_positive_range = true;
  CoefficientTable forward{}, reverse{};
  forward[3] = {1, 2, 3};
  reverse[4] = {4, 5, 6};
  ReflectanceScale scale = unit_reflectance_scale();
  scale[7] = 2.5f;
  PointBounds bounds;
  bounds.range_max = 100.0f;
  const Result<DspParams> params =
      DspConfig::resolve_into_params(config, VelocityCorrection::from_tables(forward, reverse, 0.5f), scale, bounds);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->iq_mask, config.iq_mask);
  EXPECT_EQ(params->bandwidth_hz, 1e9f);
  EXPECT_EQ(params->elevation_fov_rad, 30.0f * 0.017453292f);
  EXPECT_TRUE(params->force_positive_range);
  // from_tables with factor 0.5 resolves to the Forward direction, keeping both tables and the
  // factor.
  EXPECT_EQ(params->velocity_correction.direction, VelocityDirection::Forward);
  EXPECT_EQ(params->velocity_correction.factor, 0.5f);
  EXPECT_EQ(params->velocity_correction.forward[3][2], 3.0f);
  EXPECT_EQ(params->velocity_correction.reverse[4][0], 4.0f);
  EXPECT_EQ(params->refl_scale[7], 2.5f);
  EXPECT_EQ(params->bounds.range_max, 100.0f);
  // Only range_max was set, so range_min stays empty.
  EXPECT_FALSE(params->bounds.range_min.has_value());
}

TEST(DspConfig, FalseAlarmProbabilityLogLines) {
  // Builds one closure per pfa, so every logged run resolves its own config from scratch.
  auto resolve_with = [](std::optional<float> pfa) {
    return [pfa] {
      DspConfig config;
      config.pfa = pfa;
      (void)DspConfig::resolve_into_params(config, VelocityCorrection::disabled(), unit_reflectance_scale(), {});
    };
  };
  // Without a pfa nothing is logged, even at trace level.
  EXPECT_EQ(log_records(stderr_of_logged_child("trace", resolve_with(std::nullopt))), std::vector<std::string>{});
  // 0.01 lies outside the typical range, so the warning precedes the info line, while 1e-4 lies
  // inside and logs only the info line.
  EXPECT_EQ(log_records(stderr_of_logged_child("trace", resolve_with(0.01f))),
            (std::vector<std::string>{
                "WARN  peltra_dsp::dsp_config] Probability of False Alarm 0.01 is outside typical range [1e-6, 1e-3]",
                "INFO  peltra_dsp::dsp_config] Using Probability of False Alarm: 0.01"}));
  EXPECT_EQ(log_records(stderr_of_logged_child("trace", resolve_with(1e-4f))),
            (std::vector<std::string>{"INFO  peltra_dsp::dsp_config] Using Probability of False Alarm: 0.0001"}));
}

}  // namespace
}  // namespace halvex::peltra
