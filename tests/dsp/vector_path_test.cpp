// The AVX2 path of the point generation against the scalar reference: the
// vector logarithm and exponential within 1 ulp of the C library's, and a
// million random ramp pairs giving the same drop reasons (except where a
// value lies within that error of a threshold) and values within the error
// that 1 ulp in the transcendental results carries through; and, given the
// same logarithms and exponentials, the eight-lane arithmetic equal to the
// scalar arithmetic bit for bit.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "peltra/dsp/peak_processing.h"
#include "peltra/dsp/point_generation.h"
#include "peltra/dsp/vector_math.h"

namespace halvex::peltra {
namespace {

bool have_avx2() { return best_math_path() == MathPath::Avx2; }

// Distance in representable floats (0 for equal values, both NaN or both
// the same infinity).
std::uint64_t ulps_apart(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
  auto ordered = [](float x) -> std::int64_t {
    const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(x));
    return bits & 0x80000000 ? 0x80000000 - bits : bits;
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

float ulp(float x) {
  const float a = std::fabs(x);
  if (!std::isfinite(a)) return 0;
  return std::nextafter(a, std::numeric_limits<float>::infinity()) - a;
}

TEST(VectorMath, LogAndExpWithinOneUlpOfTheCLibrary) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    bool log;
    std::vector<float> inputs;
  };
  std::vector<Case> cases;
  // Every 16-bit magnitude, a million random 32-bit ones, and the edges.
  Case small{"log of every 16-bit magnitude", true, {}};
  for (std::uint32_t m = 0; m < 65536; ++m) small.inputs.push_back(static_cast<float>(m));
  Case large{"log of random 32-bit magnitudes", true, {}};
  for (int i = 0; i < 1'000'000; ++i) large.inputs.push_back(static_cast<float>(rng()));
  large.inputs.push_back(4294967295.0f);
  Case exps{"exp over the float range of the exponent", false, {}};
  std::uniform_real_distribution<float> exponent(-110.0f, 95.0f);
  for (int i = 0; i < 1'000'000; ++i) exps.inputs.push_back(exponent(rng));
  for (float edge :
       {0.0f, -0.0f, 1.0f, 88.72f, 88.7228f, -87.33f, -103.97f, -104.0f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    exps.inputs.push_back(edge);
  }
  cases.push_back(std::move(small));
  cases.push_back(std::move(large));
  cases.push_back(std::move(exps));

  for (Case& c : cases) {
    while (c.inputs.size() % 8 != 0) c.inputs.push_back(1.0f);
    std::vector<float> scalar(c.inputs.size()), vector(c.inputs.size());
    (c.log ? log_batch : exp_batch)(MathPath::Scalar, c.inputs.data(), scalar.data(), c.inputs.size());
    (c.log ? log_batch : exp_batch)(MathPath::Avx2, c.inputs.data(), vector.data(), c.inputs.size());
    std::size_t failures = 0;
    for (std::size_t i = 0; i < c.inputs.size() && failures < 5; ++i) {
      if (ulps_apart(scalar[i], vector[i]) > 1) {
        ++failures;
        ADD_FAILURE() << c.name << ": input " << c.inputs[i] << " scalar " << scalar[i] << " vector " << vector[i];
      }
    }
  }
}

// How far a peak's results may move when each logarithm and the exponential
// are off by 1 ulp: the first-order error of d = ((l - r) / 2) / (l - 2p + r)
// and of exp(((l - r) * -0.25) * d + p), doubled for the roundings between.
struct PeakTolerance {
  float hz = 0;             // absolute
  float magnitude_rel = 0;  // relative
  bool near_threshold = false;
};

PeakTolerance tolerance_of(const PeakRecord& peak) {
  PeakTolerance t;
  const float l = std::log(static_cast<float>(peak.mag_prev));
  const float p = std::log(static_cast<float>(peak.mag_peak));
  const float r = std::log(static_cast<float>(peak.mag_next));
  const float denominator = (l - (p + p)) + r;
  const float d = ((l - r) * 0.5f) / denominator;
  if (!std::isfinite(l) || !std::isfinite(p) || !std::isfinite(r) || !std::isfinite(d)) {
    // An infinite logarithm is exact in both paths; the offset is NaN or
    // infinite, the peak falls back to its bin, and nothing moves.
    return t;
  }
  const float dd = 2.0f * (std::fabs(0.5f - d) * ulp(l) + 2.0f * std::fabs(d) * ulp(p) + std::fabs(0.5f + d) * ulp(r)) /
                       std::fabs(denominator) +
                   4.0f * ulp(d);
  const float e = ((l - r) * -0.25f) * d + p;
  const float de = 0.25f * std::fabs(d) * (ulp(l) + ulp(r)) + 0.25f * std::fabs(l - r) * dd + ulp(p) + 2.0f * ulp(e);
  const float bin = static_cast<float>(peak.bin) + d;
  t.hz = kBinWidthHz * dd + 4.0f * ulp(kBinWidthHz * bin);
  t.magnitude_rel = 2.0f * (de + 2.0f * std::ldexp(1.0f, -23));
  // The fallback at |d| = 0.5 and the spectrum's edges and middle.
  t.near_threshold = std::fabs(std::fabs(d) - 0.5f) <= dd || std::fabs(bin) <= dd ||
                     std::fabs(bin - 2048.0f) <= dd + ulp(bin) || std::fabs(bin - 4096.0f) <= dd + ulp(bin) ||
                     !std::isfinite(e) || std::fabs(e) > 87.0f;
  return t;
}

bool close(float a, float b, float tolerance) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= tolerance;
}

PeakRecord random_peak(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PeakRecord peak;
  peak.bin = static_cast<std::uint16_t>(rng() % 4096);
  peak.nme = unit(rng) < 0.01 ? 0 : static_cast<std::uint16_t>(1 + rng() % 4000);
  const double height = std::exp(unit(rng) * std::log(4e9));
  peak.mag_peak = unit(rng) < 0.01 ? 0 : static_cast<std::uint32_t>(height);
  // Neighbours mostly below the peak, sometimes above it or zero.
  auto neighbour = [&]() -> std::uint32_t {
    const double u = unit(rng);
    if (u < 0.01) return 0;
    const double ratio = u < 0.9 ? 0.02 + 0.97 * unit(rng) : 1.0 + unit(rng);
    return static_cast<std::uint32_t>(std::min(4294967295.0, height * ratio));
  };
  peak.mag_prev = neighbour();
  peak.mag_next = neighbour();
  return peak;
}

TEST(VectorPath, MillionRandomPairsAgreeWithTheScalarReference) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(2024);
  DspParams params;
  params.snr_threshold = 12.0f;
  params.bounds.range_max = 300.0f;
  params.bounds.radial_vel_min = -30.0f;
  params.bounds.radial_vel_max = 30.0f;
  params.iq_mask = {true, false, true, true, false, true, true, false};

  std::size_t near_threshold = 0, failures = 0, valid = 0;
  constexpr int kPairs = 1'000'000 / 8;  // eight channels of peaks on each ramp: a million peak pairs
  for (int n = 0; n < kPairs && failures < 10; ++n) {
    DspMessage up, down;
    up.ramp_count = static_cast<std::uint16_t>(2 * (rng() % 16000));
    up.laser_waveform = 0;
    up.switch_setting = static_cast<std::uint8_t>(rng() % 16);
    up.beamsteer = static_cast<std::int16_t>(rng() % 20000) - 10000;
    down = up;
    down.ramp_count = static_cast<std::uint16_t>(up.ramp_count + 1);
    down.laser_waveform = 1;
    for (std::size_t c = 0; c < 8; ++c) {
      up.peaks[c] = random_peak(rng);
      down.peaks[c] = random_peak(rng);
    }
    PointArray scalar, vector;
    process_peak_pair_into(up, down, params, scalar, MathPath::Scalar);
    process_peak_pair_into(up, down, params, vector, MathPath::Avx2);

    for (std::size_t c = 0; c < 8; ++c) {
      const PeakTolerance tu = tolerance_of(up.peaks[c]);
      const PeakTolerance tw = tolerance_of(down.peaks[c]);
      const PeakResult u = process_peak(up.peaks[c]);
      const PeakResult w = process_peak(down.peaks[c]);
      const Point& s = scalar[c];
      const Point& v = vector[c];
      const float dhz = tu.hz + tw.hz;
      const float drange =
          1.01f * dhz * (kRangeConstant / (params.bandwidth_hz + params.bandwidth_hz)) * 0.5f + 4.0f * ulp(s.range);
      const float dvel = 1.01f * dhz * kVelocityConstant * 0.5f + 4.0f * ulp(s.radial_vel);
      const float dmag = std::max(tu.magnitude_rel, tw.magnitude_rel);
      // Thresholds that a value within its tolerance may lie on either side of.
      const float up_hz = params.iq_mask[c] ? u.frequency_hz : std::fabs(u.frequency_hz);
      const float down_hz = params.iq_mask[c] ? w.frequency_hz : std::fabs(w.frequency_hz);
      const bool near = tu.near_threshold || tw.near_threshold || std::fabs(up_hz - down_hz) <= dhz ||
                        std::fabs(*params.snr_threshold * u.noise - u.magnitude) <= dmag * u.magnitude ||
                        std::fabs(*params.snr_threshold * w.noise - w.magnitude) <= dmag * w.magnitude ||
                        std::fabs(s.range - *params.bounds.range_max) <= drange ||
                        std::fabs(s.radial_vel - *params.bounds.radial_vel_min) <= dvel ||
                        std::fabs(s.radial_vel - *params.bounds.radial_vel_max) <= dvel;
      if (near) {
        ++near_threshold;
        continue;
      }
      const bool same = s.drop_reason == v.drop_reason && s.azimuth == v.azimuth && s.elevation == v.elevation &&
                        s.azimuth_idx == v.azimuth_idx && s.elevation_idx == v.elevation_idx &&
                        close(s.range, v.range, drange) && close(s.radial_vel, v.radial_vel, dvel) &&
                        close(s.snr, v.snr, 2.0f * dmag * std::fabs(s.snr) + 4.0f * ulp(s.snr)) &&
                        close(s.reflectance, v.reflectance,
                              (2.0f * drange / std::fabs(s.range) + 2.0f * dmag) * std::fabs(s.reflectance) +
                                  4.0f * ulp(s.reflectance));
      valid += s.drop_reason == DspDropReason::Valid ? 1 : 0;
      if (!same) {
        ++failures;
        ADD_FAILURE() << "pair " << n << " channel " << c << ": scalar " << to_string(s.drop_reason) << " range "
                      << s.range << " vel " << s.radial_vel << " snr " << s.snr << " refl " << s.reflectance
                      << ", vector " << to_string(v.drop_reason) << " range " << v.range << " vel " << v.radial_vel
                      << " snr " << v.snr << " refl " << v.reflectance;
      }
    }
  }
  // The comparison means something only if most points were compared and
  // many of them were valid.
  EXPECT_LT(near_threshold, std::size_t{kPairs} * 8 / 20);
  EXPECT_GT(valid, std::size_t{kPairs} * 8 / 10);
}

// Given the same logarithms and exponentials, the lanes must reproduce the
// scalar arithmetic exactly: every field, bit for bit, under parameters
// that switch on every rule (mismatched pairs, real-only channels, the SNR
// threshold, each bound, velocity correction both ways, reflectance rows,
// forced positive range) and peaks out to the edges of their fields.
TEST(VectorPath, LanesRepeatTheScalarArithmeticBitForBit) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto maybe = [&](float value) { return unit(rng) < 0.5f ? std::optional<float>(value) : std::nullopt; };
  auto edge_peak = [&] {
    PeakRecord peak = random_peak(rng);
    const float u = unit(rng);
    if (u < 0.02f)
      peak.bin = static_cast<std::uint16_t>(rng());  // beyond the spectrum
    else if (u < 0.04f)
      peak.bin = static_cast<std::uint16_t>(rng() % 3);
    else if (u < 0.05f)
      peak.mag_prev = peak.mag_next = peak.mag_peak;  // flat: d = 0/0
    else if (u < 0.06f)
      peak.mag_peak = 4294967295u;
    return peak;
  };
  auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };

  DspParams params;
  VelocityCorrection& vc = params.velocity_correction;
  for (std::size_t row = 0; row < kElevationRows; ++row) {
    vc.forward[row] = {unit(rng) - 0.5f, 0.01f * (unit(rng) - 0.5f), 1e-4f * (unit(rng) - 0.5f)};
    vc.reverse[row] = {unit(rng) - 0.5f, 0.01f * (unit(rng) - 0.5f), 1e-4f * (unit(rng) - 0.5f)};
    params.refl_scale[row] = 0.5f + unit(rng);
  }
  std::size_t failures = 0;
  constexpr int kPairs = 1'000'000 / 8;
  for (int n = 0; n < kPairs && failures < 10; ++n) {
    if (n % 64 == 0) {  // new parameters now and then
      params.snr_threshold = maybe(1.0f + 30.0f * unit(rng));
      params.bounds = PointBounds{maybe(50.0f * unit(rng)),  maybe(50.0f + 300.0f * unit(rng)),
                                  maybe(-30.0f * unit(rng)), maybe(30.0f * unit(rng)),
                                  maybe(-0.2f * unit(rng)),  maybe(0.2f * unit(rng)),
                                  maybe(-0.1f * unit(rng)),  maybe(0.1f * unit(rng))};
      for (bool& complex : params.iq_mask) complex = unit(rng) < 0.5f;
      vc.direction = static_cast<VelocityDirection>(rng() % 3);
      vc.factor = unit(rng) < 0.2f ? 0.0f : 4.0f * unit(rng) - 2.0f;
      params.bandwidth_hz = unit(rng) < 0.5f ? 2e9f : 1e9f + 1e9f * unit(rng);
      params.elevation_fov_rad = (10.0f + 20.0f * unit(rng)) * kDegToRad;
      params.force_positive_range = unit(rng) < 0.3f;
    }
    DspMessage up, down;
    up.ramp_count = static_cast<std::uint16_t>(rng());
    up.laser_waveform = 0;
    up.switch_setting = static_cast<std::uint8_t>(rng() % 16);
    up.beamsteer = static_cast<std::int16_t>(rng());
    down = up;
    down.ramp_count = static_cast<std::uint16_t>(up.ramp_count + 1);
    down.laser_waveform = 1;
    switch (rng() % 40) {  // now and then a pair that does not belong together
      case 0:
        down.laser_waveform = 0;
        break;
      case 1:
        down.ramp_count += 2;
        break;
      case 2:
        down.switch_setting ^= 1;
        break;
      case 3:
        down.beamsteer += 1;
        break;
      default:
        break;
    }
    for (std::size_t c = 0; c < 8; ++c) {
      up.peaks[c] = edge_peak();
      down.peaks[c] = edge_peak();
    }
    PointArray scalar, lanes;
    detail::process_peak_pair_scalar(up, down, params, scalar, MathPath::Avx2);
    process_peak_pair_into(up, down, params, lanes, MathPath::Avx2);
    for (std::size_t c = 0; c < 8; ++c) {
      const Point& s = scalar[c];
      const Point& v = lanes[c];
      const bool equal = same(s.range, v.range) && same(s.radial_vel, v.radial_vel) && same(s.azimuth, v.azimuth) &&
                         same(s.elevation, v.elevation) && same(s.reflectance, v.reflectance) && same(s.snr, v.snr) &&
                         s.azimuth_idx == v.azimuth_idx && s.elevation_idx == v.elevation_idx &&
                         s.drop_reason == v.drop_reason;
      if (!equal) {
        ++failures;
        ADD_FAILURE() << "pair " << n << " channel " << c << ": scalar " << to_string(s.drop_reason) << " range "
                      << s.range << " vel " << s.radial_vel << " el " << s.elevation << " snr " << s.snr << " refl "
                      << s.reflectance << ", lanes " << to_string(v.drop_reason) << " range " << v.range << " vel "
                      << v.radial_vel << " el " << v.elevation << " snr " << v.snr << " refl " << v.reflectance;
      }
    }
  }
}

// The lanes write exactly the eight points of the pair: the memory on either
// side of the array is left alone.
TEST(VectorPath, LanesWriteOnlyTheirEightPoints) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(5);
  DspMessage up, down;
  down.ramp_count = 1;
  down.laser_waveform = 1;
  for (std::size_t c = 0; c < 8; ++c) {
    up.peaks[c] = random_peak(rng);
    down.peaks[c] = random_peak(rng);
  }
  struct Guarded {
    std::uint64_t before = 0x5A5A5A5A5A5A5A5Aull;
    PointArray points;
    std::uint64_t after = 0xA5A5A5A5A5A5A5A5ull;
  } guarded;
  process_peak_pair_into(up, down, DspParams{}, guarded.points, MathPath::Avx2);
  EXPECT_EQ(guarded.before, 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_EQ(guarded.after, 0xA5A5A5A5A5A5A5A5ull);
}

}  // namespace
}  // namespace halvex::peltra
