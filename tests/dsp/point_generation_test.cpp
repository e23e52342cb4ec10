// Eight points from one ramp pair: the worked examples, rule precedence,
// bounds, velocity correction and reflectance scaling.
#include "peltra/dsp/point_generation.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "peltra/dsp/peak_processing.h"
#include "sim/peak_synthesis.h"

namespace halvex::peltra {
namespace {

using sim::DspMessagePair;
using sim::synthesize_peak;

constexpr double kBin = 61035.15625;

// A consistent pair (ramps 64/65, beamsteer 0, switch 0) with the same peak
// on every channel.
DspMessagePair pair_with(const PeakRecord& up_peak, const PeakRecord& down_peak) {
  DspMessagePair p;
  p.up.ramp_count = 64;
  p.up.laser_waveform = 0;
  p.down = p.up;
  p.down.ramp_count = 65;
  p.down.laser_waveform = 1;
  p.up.peaks.fill(up_peak);
  p.down.peaks.fill(down_peak);
  return p;
}

// A clean peak at `hz` with the given height and noise.
PeakRecord peak_at(double hz, double magnitude = 1e6, std::uint16_t nme = 768) {
  return synthesize_peak(hz, magnitude, nme);
}

// The worked examples and rule tables run on the scalar reference and, where
// the CPU has it, on the AVX2 lanes.
class PointGenerationOnPath : public ::testing::TestWithParam<MathPath> {
 protected:
  PointArray generate(const DspMessage& up, const DspMessage& down, const DspParams& params) const {
    PointArray points;
    process_peak_pair_into(up, down, params, points, GetParam());
    return points;
  }
};

std::vector<MathPath> available_paths() {
  std::vector<MathPath> paths{MathPath::Scalar};
  if (best_math_path() == MathPath::Avx2) paths.push_back(MathPath::Avx2);
  return paths;
}

INSTANTIATE_TEST_SUITE_P(Paths, PointGenerationOnPath, ::testing::ValuesIn(available_paths()),
                         [](const ::testing::TestParamInfo<MathPath>& test) { return to_string(test.param); });

TEST_P(PointGenerationOnPath, TwelvePointTwentyEightMetreExample) {
  // Up 10 MHz, down -10 MHz on a complex channel at 2 GHz: S = 20 MHz.
  const DspMessagePair p = pair_with(peak_at(10e6), peak_at(-10e6));
  const PointArray points = generate(p.up, p.down, DspParams{});
  for (const Point& point : points) {
    EXPECT_EQ(point.drop_reason, DspDropReason::Valid);
    EXPECT_NEAR(point.range, 20e6 * 4911.79931640625 / 4e9 * 0.5, 1e-4);  // 12.2795 m
    EXPECT_NEAR(point.radial_vel, 0.0f, 1e-4);
  }
}

TEST_P(PointGenerationOnPath, RealOnlyChannelsCompareMagnitudes) {
  DspParams params;
  params.iq_mask = {true, false, true, false, true, false, true, false};
  // The same 10 MHz peak on both ramps: equal frequencies on every channel.
  const DspMessagePair same = pair_with(peak_at(10e6), peak_at(10e6));
  const PointArray points = generate(same.up, same.down, params);
  EXPECT_EQ(points[0].drop_reason, DspDropReason::InvalidPointZeroRange);
  EXPECT_EQ(points[0].range, 0.0f);
  EXPECT_EQ(points[1].drop_reason, DspDropReason::InvalidPointZeroRange);
  EXPECT_NEAR(points[1].range, 12.2795f, 1e-3f);  // S = U + D is still stored

  // Up 10 MHz, down -4 MHz: complex sees S = 14 MHz and V = 6 MHz; real-only
  // sees U = 10, D = 4 MHz, so S = 14 MHz and V = 6 MHz as well.
  const DspMessagePair mixed = pair_with(peak_at(10e6), peak_at(-4e6));
  const PointArray mp = generate(mixed.up, mixed.down, params);
  for (std::size_t ch : {0, 1}) {
    EXPECT_EQ(mp[ch].drop_reason, DspDropReason::Valid) << ch;
    EXPECT_NEAR(mp[ch].range, 14e6 * 4911.8 / 4e9 * 0.5, 1e-3) << ch;
    EXPECT_NEAR(mp[ch].radial_vel, 6e6 * 7.75e-7 * 0.5, 1e-4) << ch;
  }

  // Up -10 MHz, down -4 MHz: D > U, a negative range, on the complex
  // channel; the real-only channel sees U = 10 > D = 4 and a valid point.
  const DspMessagePair negative_up = pair_with(peak_at(-10e6), peak_at(-4e6));
  const PointArray np = generate(negative_up.up, negative_up.down, params);
  EXPECT_EQ(np[0].drop_reason, DspDropReason::InvalidPointNegativeRange);
  EXPECT_LT(np[0].range, 0.0f);
  EXPECT_EQ(np[1].drop_reason, DspDropReason::Valid);
  EXPECT_GT(np[1].range, 0.0f);
}

struct RuleCase {
  const char* name;
  PeakRecord up;
  PeakRecord down;
  std::optional<float> alpha;
  DspDropReason reason;
};

TEST_P(PointGenerationOnPath, RulePrecedence) {
  const PeakRecord good_up = peak_at(20e6);
  const PeakRecord good_down = peak_at(-5e6);
  // Bad interpolation keeps the integer bin and the raw peak magnitude, so
  // magnitudes here are exact: 4 against a per-cell noise of 768/768 = 1.
  const PeakRecord weak_up{768, 300, 0, 4, 0};
  const PeakRecord weaker_up{768, 300, 0, 5, 0};
  const PeakRecord beyond_fft{768, 5000, 500, 1000, 500};
  const PeakRecord beyond_fft_2{768, 6000, 500, 1000, 500};
  const RuleCase cases[] = {
      {"valid", good_up, good_down, std::nullopt, DspDropReason::Valid},
      {"equal frequencies", good_up, good_up, std::nullopt, DspDropReason::InvalidPointZeroRange},
      {"down above up", good_down, good_up, std::nullopt, DspDropReason::InvalidPointNegativeRange},
      // Both peaks failed the bin conversion: both frequencies are 0.
      {"both beyond the FFT", beyond_fft, beyond_fft_2, std::nullopt, DspDropReason::InvalidPointZeroRange},
      {"one beyond the FFT", good_up, beyond_fft, std::nullopt, DspDropReason::InvalidPeakHighFreqBin},
      // The threshold test is >=: a magnitude equal to alpha * noise fails.
      {"magnitude equals alpha * noise", weak_up, good_down, 4.0f, DspDropReason::InvalidPeakSnrThreshold},
      {"magnitude above alpha * noise", weaker_up, good_down, 4.0f, DspDropReason::InvalidInterpolation},
      {"down peak under threshold", good_up, {7680, 50, 0, 10, 0}, 4.0f, DspDropReason::InvalidPeakSnrThreshold},
      {"no threshold", weak_up, good_down, std::nullopt, DspDropReason::InvalidInterpolation},
      // A zero-power up peak has magnitude 0 and fails any threshold first.
      {"zero power with threshold", {768, 300, 500, 0, 500}, good_down, 4.0f, DspDropReason::InvalidPeakSnrThreshold},
      {"zero power without threshold",
       {768, 300, 500, 0, 500},
       good_down,
       std::nullopt,
       DspDropReason::InvalidPeakZeroPower},
      {"up reason before down reason",
       {0, 300, 500, 1000, 500},
       {768, 1, 500, 1000, 500},
       std::nullopt,
       DspDropReason::InvalidPeakZeroNme},
      {"down reason when up is valid",
       good_up,
       {768, 1, 500, 1000, 500},
       std::nullopt,
       DspDropReason::InvalidPeakLowFreqBin},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspParams params;
    params.snr_threshold = c.alpha;
    const DspMessagePair p = pair_with(c.up, c.down);
    for (const Point& point : generate(p.up, p.down, params)) {
      EXPECT_EQ(static_cast<int>(point.drop_reason), static_cast<int>(c.reason));
    }
  }
}

TEST_P(PointGenerationOnPath, PairMismatchesMarkEveryChannelAndSkipBounds) {
  struct MismatchCase {
    const char* name;
    void (*spoil)(DspMessagePair&);
    DspDropReason reason;
  };
  const MismatchCase cases[] = {
      {"up is a down-ramp", [](DspMessagePair& p) { p.up.laser_waveform = 1; }, DspDropReason::LaserWaveformMismatch},
      {"down is an up-ramp", [](DspMessagePair& p) { p.down.laser_waveform = 0; },
       DspDropReason::LaserWaveformMismatch},
      {"waveform before ramp count",
       [](DspMessagePair& p) {
         p.down.laser_waveform = 2;
         p.down.ramp_count = 7;
       },
       DspDropReason::LaserWaveformMismatch},
      {"ramp count", [](DspMessagePair& p) { p.down.ramp_count = 66; }, DspDropReason::RampCountMismatch},
      {"ramp count before switch",
       [](DspMessagePair& p) {
         p.down.ramp_count = 64;
         p.down.switch_setting = 3;
       },
       DspDropReason::RampCountMismatch},
      {"switch setting before beamsteer",
       [](DspMessagePair& p) {
         p.down.switch_setting = 3;
         p.down.beamsteer = 9;
       },
       DspDropReason::SwitchSettingMismatch},
      {"beamsteer", [](DspMessagePair& p) { p.down.beamsteer = -1; }, DspDropReason::BeamsteerMismatch},
      {"ramp count wraps: 65535 then 0 is consistent",
       [](DspMessagePair& p) {
         p.up.ramp_count = 65535;
         p.down.ramp_count = 0;
       },
       DspDropReason::RangeBoundsExceeded},
  };
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspParams params;
    params.bounds.range_max = 1.0f;  // would reject every point if bounds ran
    // Likewise the threshold (left out for the consistent pair, to reach the bounds).
    if (c.reason != DspDropReason::RangeBoundsExceeded) params.snr_threshold = 1e9f;
    DspMessagePair p = pair_with(peak_at(20e6), peak_at(-5e6));
    c.spoil(p);
    for (const Point& point : generate(p.up, p.down, params)) {
      EXPECT_EQ(static_cast<int>(point.drop_reason), static_cast<int>(c.reason));
      EXPECT_GT(point.range, 1.0f);  // computed in full all the same
    }
  }
}

TEST_P(PointGenerationOnPath, BoundsAreTestedInOrder) {
  // Every channel: range ~18.42 m, velocity ~7.75 m/s, azimuth 10 degrees,
  // elevation from +11.25 (channel 0) down to about -8.6 degrees (channel 7).
  const DspMessagePair base = [] {
    DspMessagePair p = pair_with(peak_at(25e6), peak_at(-5e6));
    p.up.beamsteer = p.down.beamsteer = 5000;
    return p;
  }();
  struct BoundsCase {
    const char* name;
    PointBounds bounds;
    DspDropReason reason;
  };
  const float deg = 0.017453292f;
  const BoundsCase cases[] = {
      {"inside every limit",
       {1.0f, 100.0f, -10.0f, 10.0f, -20 * deg, 20 * deg, -20 * deg, 20 * deg},
       DspDropReason::Valid},
      {"below range_min and outside azimuth",
       {20.0f, {}, {}, {}, 15 * deg, {}, {}, {}},
       DspDropReason::RangeBoundsExceeded},
      {"above range_max", {{}, 18.0f, {}, {}, {}, {}, {}, {}}, DspDropReason::RangeBoundsExceeded},
      {"velocity before azimuth", {{}, {}, 8.0f, {}, {}, 5 * deg, {}, {}}, DspDropReason::DopplerBoundsExceeded},
      {"above radial_vel_max", {{}, {}, {}, 7.0f, {}, {}, {}, {}}, DspDropReason::DopplerBoundsExceeded},
      {"azimuth before elevation", {{}, {}, {}, {}, {}, 5 * deg, 30 * deg, {}}, DspDropReason::AzimuthBoundsExceeded},
      {"below azimuth_min", {{}, {}, {}, {}, 11 * deg, {}, {}, {}}, DspDropReason::AzimuthBoundsExceeded},
      {"below elevation_min", {{}, {}, {}, {}, {}, {}, 30 * deg, {}}, DspDropReason::ElevationBoundsExceeded},
      {"above elevation_max", {{}, {}, {}, {}, {}, {}, {}, -30 * deg}, DspDropReason::ElevationBoundsExceeded},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspParams params;
    params.bounds = c.bounds;
    for (const Point& point : generate(base.up, base.down, params)) {
      EXPECT_EQ(static_cast<int>(point.drop_reason), static_cast<int>(c.reason));
    }
  }
  // A limit at exactly the value does not reject it.
  DspParams params;
  const PointArray plain = generate(base.up, base.down, params);
  params.bounds.range_min = plain[0].range;
  params.bounds.range_max = plain[0].range;
  params.bounds.azimuth_min = plain[0].azimuth;
  EXPECT_EQ(generate(base.up, base.down, params)[0].drop_reason, DspDropReason::Valid);
  // Elevation differs per row: only the rows below zero fail a minimum of 0.
  params = DspParams{};
  params.bounds.elevation_min = 0.0f;
  const PointArray rows = generate(base.up, base.down, params);
  for (const Point& point : rows) {
    EXPECT_EQ(point.drop_reason, point.elevation < 0 ? DspDropReason::ElevationBoundsExceeded : DspDropReason::Valid);
  }
}

TEST_P(PointGenerationOnPath, Geometry) {
  DspMessagePair p = pair_with(peak_at(20e6), peak_at(-5e6));
  p.up.ramp_count = 95;  // azimuth_idx 2
  p.down.ramp_count = 96;
  p.up.switch_setting = p.down.switch_setting = 15;
  p.up.beamsteer = p.down.beamsteer = -2500;  // -5 degrees
  const float fov = 22.5f * 0.017453292f;
  DspParams params;
  const PointArray points = generate(p.up, p.down, params);
  for (std::size_t ch = 0; ch < 8; ++ch) {
    const Point& point = points[ch];
    EXPECT_EQ(point.elevation_idx, 32 * ch + 30);
    EXPECT_EQ(point.azimuth_idx, 2);
    EXPECT_EQ(point.azimuth, (-2500.0f * 0.002f) * 0.017453292f);
    EXPECT_EQ(point.elevation, (fov * 0.5f) + (static_cast<float>(32 * ch + 30) * (fov / -254.0f)));
  }
  EXPECT_NEAR(points[7].elevation, -fov / 2, 1e-6f);  // row 254 is the bottom
  p.up.switch_setting = p.down.switch_setting = 0;
  EXPECT_NEAR(generate(p.up, p.down, params)[0].elevation, fov / 2, 1e-7f);  // row 0 the top
}

TEST_P(PointGenerationOnPath, VelocityCorrection) {
  DspMessagePair p = pair_with(peak_at(20e6), peak_at(-5e6));
  p.up.beamsteer = p.down.beamsteer = 5000;  // 10 degrees
  p.up.switch_setting = p.down.switch_setting = 3;
  DspParams plain_params;
  const PointArray plain = generate(p.up, p.down, plain_params);

  CoefficientTable forward{}, reverse{};
  for (std::size_t k = 0; k < 128; ++k) {
    forward[k] = {static_cast<float>(k), 2.0f, 3.0f};  // c0 = row number
    reverse[k] = {-static_cast<float>(k), -2.0f, -3.0f};
  }
  struct Case {
    VelocityDirection direction;
    float factor;
    float sign;  // of the expected correction; 0 = none
  };
  const Case cases[] = {{VelocityDirection::Forward, 1.0f, 1.0f},
                        {VelocityDirection::Reverse, 1.0f, -1.0f},
                        {VelocityDirection::Forward, 0.5f, 0.5f},
                        {VelocityDirection::Forward, 0.0f, 0.0f},
                        {VelocityDirection::None, 1.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << to_string(c.direction) << " factor " << c.factor);
    DspParams params;
    params.velocity_correction = VelocityCorrection::from_tables(forward, reverse, c.factor);
    params.velocity_correction.direction = c.direction;
    const PointArray points = generate(p.up, p.down, params);
    for (std::size_t ch = 0; ch < 8; ++ch) {
      const double row = 16.0 * ch + 3;  // elevation_idx / 2
      const double theta = 10.0;
      const double correction = ((3.0 * theta + 2.0) * theta + row) / 100.0;
      if (c.sign == 0.0f) {
        EXPECT_EQ(points[ch].radial_vel, plain[ch].radial_vel);  // exactly uncorrected
      } else {
        EXPECT_NEAR(points[ch].radial_vel - plain[ch].radial_vel, c.sign * correction, 1e-4);
      }
    }
  }
}

TEST_P(PointGenerationOnPath, SnrAndReflectance) {
  // Magnitudes 1e6 on both ramps, nme 1536 (noise 2 per cell):
  // snr = 2e6 / 4 = 5e5; reflectance = range^2 * 1e6.
  DspMessagePair p = pair_with(peak_at(20e6, 1e6, 1536), peak_at(-5e6, 1e6, 1536));
  p.up.switch_setting = p.down.switch_setting = 1;
  DspParams params;
  const PointArray plain = generate(p.up, p.down, params);
  EXPECT_NEAR(plain[0].snr, 5e5, 5.0);
  EXPECT_NEAR(plain[0].reflectance, plain[0].range * plain[0].range * 1e6, plain[0].reflectance * 1e-5);

  for (std::size_t k = 0; k < 128; ++k) params.refl_scale[k] = 1.0f + static_cast<float>(k);
  const PointArray scaled = generate(p.up, p.down, params);
  for (std::size_t ch = 0; ch < 8; ++ch) {
    const float g = 1.0f + static_cast<float>(16 * ch + 1);
    EXPECT_FLOAT_EQ(scaled[ch].snr, plain[ch].snr * g);
    EXPECT_FLOAT_EQ(scaled[ch].reflectance, plain[ch].reflectance * g);
    EXPECT_EQ(scaled[ch].range, plain[ch].range);
  }
}

TEST_P(PointGenerationOnPath, ForcePositiveRangeKeepsTheReason) {
  const DspMessagePair p = pair_with(peak_at(-5e6), peak_at(20e6));
  DspParams params;
  const PointArray negative = generate(p.up, p.down, params);
  params.force_positive_range = true;
  const PointArray positive = generate(p.up, p.down, params);
  EXPECT_LT(negative[0].range, 0.0f);
  EXPECT_EQ(positive[0].range, -negative[0].range);
  EXPECT_EQ(positive[0].drop_reason, DspDropReason::InvalidPointNegativeRange);
  EXPECT_EQ(positive[0].reflectance, negative[0].reflectance);
}

// The pair computation interpolates its sixteen peaks together; on the
// scalar path each must come out exactly as process_peak computes it alone
// (the vector path is compared with the scalar one in vector_path_test).
TEST(PointGeneration, AgreesBitForBitWithPeakByPeakComputation) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> magnitude(0, 3'000'000);
  std::uniform_int_distribution<int> bin(0, 4200), nme(0, 3000), zero(0, 9);
  auto random_peak = [&] {
    PeakRecord p{static_cast<std::uint16_t>(nme(rng)), static_cast<std::uint16_t>(bin(rng)), magnitude(rng),
                 magnitude(rng), magnitude(rng)};
    if (zero(rng) == 0) p.mag_prev = 0;
    if (zero(rng) == 0) p.mag_peak = 0;
    if (zero(rng) == 0) p.nme = 0;
    return p;
  };
  auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  DspParams params;
  params.iq_mask = {true, false, true, true, false, true, false, true};
  for (int trial = 0; trial < 500; ++trial) {
    DspMessagePair p = pair_with(PeakRecord{}, PeakRecord{});
    for (std::size_t ch = 0; ch < 8; ++ch) {
      p.up.peaks[ch] = random_peak();
      p.down.peaks[ch] = random_peak();
    }
    PointArray points;
    process_peak_pair_into(p.up, p.down, params, points, MathPath::Scalar);
    for (std::size_t ch = 0; ch < 8; ++ch) {
      const PeakResult u = process_peak(p.up.peaks[ch]);
      const PeakResult w = process_peak(p.down.peaks[ch]);
      const bool complex = params.iq_mask[ch];
      const float up_hz = complex ? u.frequency_hz : std::fabs(u.frequency_hz);
      const float down_hz = complex ? w.frequency_hz : std::fabs(w.frequency_hz);
      const float sum = complex ? up_hz - down_hz : up_hz + down_hz;
      const float range = ((sum * 4911.79931640625f) / (2e9f + 2e9f)) * 0.5f;
      const float snr = ((u.magnitude + w.magnitude) / (u.noise + w.noise)) * 1.0f;
      ASSERT_TRUE(same(points[ch].range, range)) << trial << " " << ch;
      ASSERT_TRUE(same(points[ch].snr, snr)) << trial << " " << ch;
      if (up_hz > down_hz) {
        const DspDropReason expected = u.drop_reason != DspDropReason::Valid ? u.drop_reason : w.drop_reason;
        ASSERT_EQ(points[ch].drop_reason, expected) << trial << " " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace halvex::peltra
