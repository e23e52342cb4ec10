// Targets at known ranges and velocities, turned into sensor peaks by the
// synthesis helpers, must come back out of the point computation unchanged
// (to float32 precision), on complex and on real-only channels.
#include <cmath>

#include <gtest/gtest.h>

#include "peltra/dsp/point_generation.h"
#include "sim/peak_synthesis.h"

namespace halvex::peltra {
namespace {

using sim::beamsteer_for_azimuth;
using sim::DspMessagePair;
using sim::elevation_slot;
using sim::SynthesisSettings;
using sim::synthesize_ramp_pair;
using sim::SyntheticRampPair;
using sim::SyntheticTarget;

struct RoundTripCase {
  double range_m;
  double velocity_mps;
  double azimuth_deg;
  std::uint8_t switch_setting;
  bool complex;
  float bandwidth_hz;
};

// Every case keeps both beat frequencies below the 125 MHz Nyquist limit;
// real-only channels also need a Doppler shift that is positive and smaller
// than the range frequency (they see only magnitudes).
constexpr RoundTripCase kCases[] = {
    {12.28, 0.0, 0.0, 0, true, 2.0e9f},     {1.5, 3.25, 10.0, 3, true, 2.0e9f},
    {75.0, -12.5, -30.0, 15, true, 2.0e9f}, {0.8, -0.4, -0.002, 1, true, 2.0e9f},
    {140.0, 20.0, 45.5, 7, true, 0.5e9f},   {5.0, -30.0, 0.0, 2, true, 1.0e10f},  // both frequencies negative
    {12.28, 0.25, 0.0, 0, false, 2.0e9f},   {3.0, 1.5, 20.0, 5, false, 2.0e9f},
    {60.0, 15.0, -12.0, 9, false, 2.0e9f},  {120.0, 0.5, 60.0, 15, false, 2.0e9f},
    {100.0, 5.0, -40.0, 4, false, 0.5e9f},
};

TEST(RoundTrip, TargetsComeBackAsTheirRangeAndVelocity) {
  for (const RoundTripCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "range " << c.range_m << " vel " << c.velocity_mps << " az " << c.azimuth_deg
                                    << (c.complex ? " complex" : " real") << " B " << c.bandwidth_hz);
    SynthesisSettings settings;
    settings.bandwidth_hz = c.bandwidth_hz;
    settings.iq_mask.fill(c.complex);
    SyntheticRampPair pair;
    pair.ramp_count = 96;
    pair.beamsteer = beamsteer_for_azimuth(c.azimuth_deg * M_PI / 180.0);
    pair.switch_setting = c.switch_setting;
    for (auto& t : pair.targets) t = SyntheticTarget{c.range_m, c.velocity_mps, 2.0e6, 768};

    DspParams params;
    params.bandwidth_hz = c.bandwidth_hz;
    params.iq_mask.fill(c.complex);
    const DspMessagePair msgs = synthesize_ramp_pair(pair, settings);
    const PointArray points = process_peak_pair(msgs.up, msgs.down, params);
    for (std::size_t ch = 0; ch < 8; ++ch) {
      SCOPED_TRACE(testing::Message() << "channel " << ch);
      const Point& p = points[ch];
      EXPECT_EQ(p.drop_reason, DspDropReason::Valid);
      // Float32 frequencies carry ~1e-7 relative error on up to 125 MHz.
      EXPECT_NEAR(p.range, c.range_m, 1e-5 * std::max(c.range_m, 10.0));
      EXPECT_NEAR(p.radial_vel, c.velocity_mps, 2e-3);
      EXPECT_NEAR(p.azimuth, c.azimuth_deg * M_PI / 180.0, 0.001 * M_PI / 180.0);
      EXPECT_EQ(p.elevation_idx, 32 * ch + 2 * c.switch_setting);
      EXPECT_EQ(elevation_slot(p.elevation_idx).channel, ch);
      EXPECT_EQ(elevation_slot(p.elevation_idx).switch_setting, c.switch_setting);
      EXPECT_EQ(p.azimuth_idx, 3);
      EXPECT_NEAR(p.snr, 2.0e6, 2.0e6 * 1e-5);  // magnitude * 768 / nme
    }
  }
}

TEST(RoundTrip, AbsentTargetGivesAZeroPowerPoint) {
  SyntheticRampPair pair;
  pair.targets[0] = SyntheticTarget{};
  const DspMessagePair msgs = synthesize_ramp_pair(pair);
  const PointArray points = process_peak_pair(msgs.up, msgs.down, DspParams{});
  EXPECT_EQ(points[0].drop_reason, DspDropReason::Valid);
  // Equal (zero) frequencies are caught by the pair rules first.
  EXPECT_EQ(points[1].drop_reason, DspDropReason::InvalidPointZeroRange);
  EXPECT_EQ(msgs.up.peaks[1].mag_peak, 0u);
  EXPECT_EQ(msgs.down.ramp_count, 1);
  EXPECT_EQ(msgs.down.laser_waveform, 1);
  EXPECT_EQ(msgs.down.timestamp.count() - msgs.up.timestamp.count(), 16384u);
}

}  // namespace
}  // namespace halvex::peltra
