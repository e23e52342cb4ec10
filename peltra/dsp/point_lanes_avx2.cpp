// The point generation of a ramp pair with the eight channels as AVX2 lanes.
// Every arithmetic step is the scalar path's (point_generation.cpp and
// peak_math.h), in the same order and in float32; only the logarithms and
// exponentials come from SLEEF (within 1 ulp). This file alone is built with
// -mavx2 and calls nothing inline from the headers it includes.
#include <immintrin.h>
#include <sleef.h>

#include <cstddef>
#include <cstdint>

#include "peltra/dsp/point_lanes.h"

namespace halvex::peltra::detail {
namespace {

// Each record is four little-endian 32-bit words: nme in the low half of word 0 and bin in its
// high half, then the three magnitudes; load_peaks relies on this layout.
static_assert(sizeof(PeakRecord) == 16 && offsetof(PeakRecord, nme) == 0 && offsetof(PeakRecord, bin) == 2 &&
                  offsetof(PeakRecord, mag_prev) == 4 && offsetof(PeakRecord, mag_peak) == 8 &&
                  offsetof(PeakRecord, mag_next) == 12,
              "the peak loads below read PeakRecord as four 32-bit words");
// Point is 28 bytes, so the eight points fill 224 bytes, written by seven 32-byte stores and one
// masked store.
static_assert(sizeof(Point) == 28 && offsetof(Point, range) == 0 && offsetof(Point, radial_vel) == 4 &&
                  offsetof(Point, azimuth) == 8 && offsetof(Point, elevation) == 12 &&
                  offsetof(Point, reflectance) == 16 && offsetof(Point, snr) == 20 &&
                  offsetof(Point, azimuth_idx) == 24 && offsetof(Point, elevation_idx) == 26 &&
                  offsetof(Point, drop_reason) == 27,
              "the point stores below write Point as seven 32-bit words");

// The constants of peak_processing.h and point_generation.h, repeated here
// because this file may not include what defines them inline.
constexpr float kBinWidth = 61035.15625f;
constexpr float kSampleRate = 250'000'000.0f;
constexpr float kFftBins = 4096.0f;
constexpr float kNoiseCells = 768.0f;
constexpr float kRange = 4911.79931640625f;
constexpr float kVelocity = 7.75e-7f;

// A reason broadcast to all eight lanes as a 32-bit value, for selects and compares.
__m256i reason(DspDropReason r) { return _mm256_set1_epi32(static_cast<int>(r)); }

// uint32 to the nearest float, as static_cast<float> does: both halves are
// exact, so their sum is the only rounding.
__m256 to_float(__m256i v) {
  // The signed conversion would misread values from 2^31 up; each 16-bit half is non-negative and
  // converts exactly. For 0x80000001: 32768 * 65536 is exactly 2^31, and adding 1 rounds once to
  // 2^31, as the scalar cast does.
  const __m256 high = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16));
  const __m256 low = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
  return _mm256_add_ps(_mm256_mul_ps(high, _mm256_set1_ps(65536.0f)), low);
}

__m256 abs(__m256 v) { return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }

// Argument order reads like mask ? if_true : if_false; blendv tests only each lane's top bit,
// which comparison masks and the complex lanes set in full.
__m256 select(__m256 mask, __m256 if_true, __m256 if_false) { return _mm256_blendv_ps(if_false, if_true, mask); }

__m256i select(__m256i mask, __m256i if_true, __m256i if_false) { return _mm256_blendv_epi8(if_false, if_true, mask); }

__m256i as_int(__m256 mask) { return _mm256_castps_si256(mask); }

// A peak's fields, one lane per channel.
struct PeakFields {
  __m256i nme, bin, prev, peak, next;
};

// Transposes eight records of four words into vectors that each hold one word of every peak, lane
// k for channel k.
PeakFields load_peaks(const PeakRecord* peaks) {
  const auto* p = reinterpret_cast<const __m256i*>(peaks);
  // Each load covers two records: the low 128-bit half holds peak 2k, the high half peak 2k + 1.
  const __m256i r0 = _mm256_loadu_si256(p);  // peaks 0 and 1
  const __m256i r1 = _mm256_loadu_si256(p + 1);
  const __m256i r2 = _mm256_loadu_si256(p + 2);
  const __m256i r3 = _mm256_loadu_si256(p + 3);
  // Unpacks work within 128-bit halves: t0's low half holds words 0 and 1 of peaks 0 and 2
  // interleaved, its high half the same for peaks 1 and 3.
  const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
  const __m256i t1 = _mm256_unpackhi_epi32(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi32(r2, r3);
  const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
  // Word k of the peaks in the lane order 0 2 4 6 1 3 5 7, put back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto word = [&](__m256i w) { return _mm256_permutevar8x32_epi32(w, order); };
  // The 64-bit unpack gathers word 0 as peaks 0 2 4 6 | 1 3 5 7; the permute moves lane 4 to 1,
  // lane 1 to 2 and so on, giving 0..7.
  const __m256i w0 = word(_mm256_unpacklo_epi64(t0, t2));
  PeakFields f;
  // Word 0 packs nme in its low 16 bits and bin in its high 16, so a mask and a shift split them;
  // both stay non-negative.
  f.nme = _mm256_and_si256(w0, _mm256_set1_epi32(0xFFFF));
  f.bin = _mm256_srli_epi32(w0, 16);
  f.prev = word(_mm256_unpackhi_epi64(t0, t2));
  f.peak = word(_mm256_unpacklo_epi64(t1, t3));
  f.next = word(_mm256_unpackhi_epi64(t1, t3));
  return f;
}

// finish_peak's results for eight channels: frequency, magnitude, noise, and the reason as 32-bit
// lanes.
struct PeakLanes {
  __m256 hz, magnitude, noise;
  __m256i reason;
};

// peak_math.h's Gaussian interpolation and finish_peak, lane by lane.
PeakLanes process_peaks(const PeakRecord* peaks) {
  const PeakFields f = load_peaks(peaks);
  const __m256 peak_magnitude = to_float(f.peak);
  // SLEEF's logarithm gives -inf for 0, so a zero magnitude flows into d as in the scalar path.
  const __m256 l = Sleef_logf8_u10avx2(to_float(f.prev));
  const __m256 p = Sleef_logf8_u10avx2(peak_magnitude);
  const __m256 r = Sleef_logf8_u10avx2(to_float(f.next));
  const __m256 l_minus_r = _mm256_sub_ps(l, r);
  // Same expression tree as interpolation_offset, with l - r computed once; the value is identical
  // because it is the same operation on the same inputs.
  const __m256 d = _mm256_div_ps(_mm256_mul_ps(l_minus_r, _mm256_set1_ps(0.5f)),
                                 _mm256_add_ps(_mm256_sub_ps(l, _mm256_add_ps(p, p)), r));
  const __m256 exponent = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(l_minus_r, _mm256_set1_ps(-0.25f)), d), p);
  const __m256 m = Sleef_expf8_u10avx2(exponent);

  const __m256i zero = _mm256_setzero_si256();
  const __m256i zero_power = _mm256_cmpeq_epi32(f.peak, zero);
  const __m256i zero_nme = _mm256_cmpeq_epi32(f.nme, zero);
  // A signed compare works because bin comes from 16 bits and is never negative: bin < 2 marks a
  // low bin.
  const __m256i low_bin = _mm256_cmpgt_epi32(_mm256_set1_epi32(2), f.bin);
  // Built from the lowest priority up, so each later select overrides: zero power beats zero nme
  // beats low bin, as in finish_peak's if chain. A peak with zero power and zero nme reports zero
  // power.
  __m256i own = reason(DspDropReason::InvalidPeakLowFreqBin);
  own = select(zero_nme, reason(DspDropReason::InvalidPeakZeroNme), own);
  own = select(zero_power, reason(DspDropReason::InvalidPeakZeroPower), own);
  const __m256i has_own = _mm256_or_si256(zero_power, _mm256_or_si256(zero_nme, low_bin));
  const __m256i primary = select(has_own, own, reason(DspDropReason::Valid));
  // A peak with its own reason keeps it either way; otherwise the fallback is
  // InvalidInterpolation.
  const __m256i fallback = select(has_own, own, reason(DspDropReason::InvalidInterpolation));

  // NaN or |d| >= 0.5, or a NaN magnitude: the peak keeps its bin.
  const __m256 use_fallback =
      _mm256_or_ps(_mm256_cmp_ps(abs(d), _mm256_set1_ps(0.5f), _CMP_NLT_UQ), _mm256_cmp_ps(m, m, _CMP_UNORD_Q));
  const __m256 bin = _mm256_cvtepi32_ps(f.bin);
  const __m256 fractional_bin = select(use_fallback, bin, _mm256_add_ps(bin, d));
  PeakLanes out;
  out.magnitude = select(use_fallback, peak_magnitude, m);
  __m256i why = select(as_int(use_fallback), fallback, primary);

  const __m256 scaled = _mm256_mul_ps(_mm256_set1_ps(kBinWidth), fractional_bin);
  // Both branches are computed, then one is selected: bins below 2048 scale directly, the rest
  // subtract the sample rate. Bin 3000 gives about 183.1 MHz minus 250 MHz, roughly -66.9 MHz.
  const __m256 hz = select(_mm256_cmp_ps(fractional_bin, _mm256_set1_ps(2048.0f), _CMP_LT_OQ), scaled,
                           _mm256_sub_ps(scaled, _mm256_set1_ps(kSampleRate)));
  const __m256 in_spectrum = _mm256_and_ps(_mm256_cmp_ps(fractional_bin, _mm256_setzero_ps(), _CMP_GE_OQ),
                                           _mm256_cmp_ps(fractional_bin, _mm256_set1_ps(kFftBins), _CMP_LT_OQ));
  // |hz| < inf is false for both infinities and for NaN, like isfinite.
  const __m256 finite = _mm256_cmp_ps(abs(hz), _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ);
  const __m256 has_frequency = _mm256_and_ps(in_spectrum, finite);
  // And-ing with the mask writes 0 Hz where no frequency exists, the scalar fallback value.
  out.hz = _mm256_and_ps(hz, has_frequency);
  // Only a reason that is still Valid becomes InvalidPeakHighFreqBin; an earlier reason stays.
  const __m256i high_bin =
      _mm256_andnot_si256(as_int(has_frequency), _mm256_cmpeq_epi32(why, reason(DspDropReason::Valid)));
  out.reason = select(high_bin, reason(DspDropReason::InvalidPeakHighFreqBin), why);
  out.noise = _mm256_div_ps(_mm256_cvtepi32_ps(f.nme), _mm256_set1_ps(kNoiseCells));
  return out;
}

// Rows r0..r7 (each eight values) become columns: out[k] holds lane k of every row.
void transpose(__m256 r[8]) {
  // An 8x8 float transpose in three stages: pairwise unpacks, 64-bit shuffles, then swaps of
  // 128-bit halves.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

}  // namespace

void process_pair_lanes_avx2(const PairLanes& in, Point* out) noexcept {
  const PeakLanes u = process_peaks(in.up);
  const PeakLanes w = process_peaks(in.down);
  // Lanes of -1 set every bit, so select takes the signed frequency there.
  const __m256 complex = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.complex)));
  const __m256 a = u.hz;
  const __m256 b = w.hz;
  const __m256 up_hz = select(complex, a, abs(a));
  const __m256 down_hz = select(complex, b, abs(b));
  const bool consistent = in.mismatch == DspDropReason::Valid;

  // A mismatched pair leaves this broadcast reason on every lane and skips all per-lane checks, as
  // the scalar path does.
  __m256i why = reason(in.mismatch);
  if (consistent) {
    // The scalar else-if chain runs backwards here: each later select overrides, so zero range
    // beats negative range beats SNR beats the peaks' reasons. A lane with equal frequencies and a
    // low SNR reports zero range.
    why = select(_mm256_cmpeq_epi32(u.reason, reason(DspDropReason::Valid)), w.reason, u.reason);
    if (in.use_snr_threshold) {
      const __m256 threshold = _mm256_set1_ps(in.snr_threshold);
      // Ordered compares are false with NaN, like the scalar >=.
      const __m256 below = _mm256_or_ps(_mm256_cmp_ps(_mm256_mul_ps(threshold, u.noise), u.magnitude, _CMP_GE_OQ),
                                        _mm256_cmp_ps(_mm256_mul_ps(threshold, w.noise), w.magnitude, _CMP_GE_OQ));
      why = select(as_int(below), reason(DspDropReason::InvalidPeakSnrThreshold), why);
    }
    why = select(as_int(_mm256_cmp_ps(down_hz, up_hz, _CMP_GT_OQ)), reason(DspDropReason::InvalidPointNegativeRange),
                 why);
    why = select(as_int(_mm256_cmp_ps(up_hz, down_hz, _CMP_EQ_OQ)), reason(DspDropReason::InvalidPointZeroRange), why);
  }

  const __m256 range_sum = select(complex, _mm256_sub_ps(up_hz, down_hz), _mm256_add_ps(up_hz, down_hz));
  const __m256 velocity_sum = select(complex, _mm256_add_ps(a, b), _mm256_sub_ps(up_hz, down_hz));
  // Same operation order as the scalar range: multiply, divide by twice the bandwidth, halve.
  __m256 range =
      _mm256_mul_ps(_mm256_div_ps(_mm256_mul_ps(range_sum, _mm256_set1_ps(kRange)), _mm256_set1_ps(in.two_bandwidth)),
                    _mm256_set1_ps(0.5f));
  if (in.force_positive_range) range = abs(range);
  __m256 radial_vel = _mm256_mul_ps(_mm256_mul_ps(velocity_sum, _mm256_set1_ps(kVelocity)), _mm256_set1_ps(0.5f));

  // And with 0xFF is the scalar % 256; a channel offset plus twice the switch setting stays below
  // 735, so nothing overflows.
  const __m256i elevation_idx =
      _mm256_and_si256(_mm256_add_epi32(_mm256_setr_epi32(0, 32, 64, 96, 128, 160, 192, 224),
                                        _mm256_set1_epi32(2 * static_cast<int>(in.switch_setting))),
                       _mm256_set1_epi32(0xFF));
  const __m256 azimuth = _mm256_set1_ps(in.azimuth);
  // fov * 0.5f is rounded once here, giving the same float as the scalar path.
  const __m256 elevation = _mm256_add_ps(_mm256_set1_ps(in.fov * 0.5f),
                                         _mm256_mul_ps(_mm256_cvtepi32_ps(elevation_idx), _mm256_set1_ps(in.row_step)));
  const __m256i row = _mm256_srli_epi32(elevation_idx, 1);

  if (in.coefficients != nullptr) {
    // Flat index row * 3 into rows of c0, c1, c2; the gathers scale it by 4 bytes.
    const __m256i at = _mm256_mullo_epi32(row, _mm256_set1_epi32(3));
    const __m256 c0 = _mm256_i32gather_ps(in.coefficients, at, 4);
    const __m256 c1 = _mm256_i32gather_ps(in.coefficients + 1, at, 4);
    const __m256 c2 = _mm256_i32gather_ps(in.coefficients + 2, at, 4);
    const __m256 theta = _mm256_set1_ps(in.theta);
    const __m256 correction = _mm256_div_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c2, theta), c1), theta), c0), _mm256_set1_ps(100.0f));
    radial_vel = _mm256_add_ps(radial_vel, _mm256_mul_ps(_mm256_set1_ps(in.velocity_factor), correction));
  }

  if (consistent) {
    const __m256 values[4] = {range, radial_vel, azimuth, elevation};
    const DspDropReason reasons[4] = {DspDropReason::RangeBoundsExceeded, DspDropReason::DopplerBoundsExceeded,
                                      DspDropReason::AzimuthBoundsExceeded, DspDropReason::ElevationBoundsExceeded};
    // The first bound exceeded wins: apply them from the last to the first.
    __m256i bound = reason(DspDropReason::Valid);
    // Applying the selects from elevation back to range leaves the first exceeded bound in place;
    // ordered compares make NaN values and infinite limits pass, matching outside.
    for (int k = 3; k >= 0; --k) {
      const __m256 beyond = _mm256_or_ps(_mm256_cmp_ps(_mm256_set1_ps(in.bound_min[k]), values[k], _CMP_GT_OQ),
                                         _mm256_cmp_ps(values[k], _mm256_set1_ps(in.bound_max[k]), _CMP_GT_OQ));
      bound = select(as_int(beyond), reason(reasons[k]), bound);
    }
    why = select(_mm256_cmpeq_epi32(why, reason(DspDropReason::Valid)), bound, why);
  }

  const __m256 scale = _mm256_i32gather_ps(in.refl_scale, row, 4);
  const __m256 magnitude_sum = _mm256_add_ps(u.magnitude, w.magnitude);
  const __m256 snr = _mm256_mul_ps(_mm256_div_ps(magnitude_sum, _mm256_add_ps(u.noise, w.noise)), scale);
  const __m256 reflectance = _mm256_mul_ps(
      _mm256_mul_ps(_mm256_mul_ps(range, range), _mm256_mul_ps(magnitude_sum, _mm256_set1_ps(0.5f))), scale);

  // Point is seven 32-bit words: six floats, then azimuth_idx,
  // elevation_idx and drop_reason packed little-endian.
  const __m256i packed =
      _mm256_or_si256(_mm256_set1_epi32(in.azimuth_idx),
                      _mm256_or_si256(_mm256_slli_epi32(elevation_idx, 16), _mm256_slli_epi32(why, 24)));
  // The eighth row is zero padding for the square transpose; afterwards rows[i] holds point i's
  // seven words and a zero in lane 7. The packed row has azimuth_idx in bits 0..15, elevation_idx
  // in 16..23 and the reason's low byte in 24..31.
  __m256 rows[8] = {
      range, radial_vel, azimuth, elevation, reflectance, snr, _mm256_castsi256_ps(packed), _mm256_setzero_ps()};
  transpose(rows);
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  // Each 32-byte store spills one word into the next point, which its own
  // store then overwrites; the last point's store leaves that word out.
  for (std::size_t i = 0; i < 7; ++i) _mm256_storeu_ps(reinterpret_cast<float*>(bytes + 28 * i), rows[i]);
  // The mask drops lane 7, so nothing is written past the 28 bytes of out[7].
  _mm256_maskstore_ps(reinterpret_cast<float*>(bytes + 28 * 7), _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0),
                      rows[7]);
}

}  // namespace halvex::peltra::detail
