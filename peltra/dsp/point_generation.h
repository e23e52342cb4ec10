// One up-ramp/down-ramp pair turned into eight points, one per receive
// channel: range, radial velocity, angles, SNR, reflectance, drop reason.
#pragma once

#include <array>

#include "frame/point.h"
#include "peltra/contract/packet.h"
#include "peltra/dsp/dsp_config.h"
#include "peltra/dsp/vector_math.h"

namespace halvex::peltra {

inline constexpr float kRangeConstant = 4911.79931640625f;  // c * chirp duration, in float32
inline constexpr float kVelocityConstant = 7.75e-7f;        // half the 1550 nm wavelength, metres
inline constexpr float kBeamsteerUnitDeg = 0.002f;
inline constexpr float kElevationDivisor = -254.0f;

using PointArray = std::array<Point, 8>;

// Never fails: every problem is a drop reason on the affected points.
PointArray process_peak_pair(const DspMessage& up, const DspMessage& down, const DspParams& params) noexcept;

// The same, written into `out` (the bridge fills its block in place), with
// the logarithms and exponentials on this CPU's best path.
void process_peak_pair_into(const DspMessage& up, const DspMessage& down, const DspParams& params,
                            PointArray& out) noexcept;

// On the given path (Avx2 only where the CPU has it): the scalar one, a
// channel at a time with the C library's logarithm and exponential, is the
// reference; the AVX2 one runs the eight channels as lanes of the same
// float32 arithmetic with SLEEF's logarithm and exponential.
void process_peak_pair_into(const DspMessage& up, const DspMessage& down, const DspParams& params, PointArray& out,
                            MathPath path) noexcept;

namespace detail {
// The scalar arithmetic with the logarithms and exponentials of the given
// path: with Avx2 its results are, bit for bit, the AVX2 lanes'.
void process_peak_pair_scalar(const DspMessage& up, const DspMessage& down, const DspParams& params, PointArray& out,
                              MathPath transcendentals) noexcept;
}  // namespace detail

}  // namespace halvex::peltra
