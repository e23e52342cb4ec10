// Float32 logarithms and exponentials over batches of eight: SLEEF's AVX2
// functions (within 1.0 ulp of the exact result) where the CPU has AVX2,
// the C library's scalar functions, one value at a time, everywhere else.
// The scalar path is also the reference the vector one is checked against.
#pragma once

#include <cmath>
#include <cstddef>

namespace halvex::peltra {

enum class MathPath {
  Scalar,  // std::log / std::exp
  Avx2,    // SLEEF u10, eight lanes
};

// The path that the point generation uses on this CPU.
MathPath best_math_path() noexcept;
const char* to_string(MathPath path) noexcept;

namespace detail {
// Built for AVX2 in their own file; called only after the CPU check.
void log_batch_avx2(const float* in, float* out, std::size_t count) noexcept;
void exp_batch_avx2(const float* in, float* out, std::size_t count) noexcept;
}  // namespace detail

// out[i] = log(in[i]) / exp(in[i]) for i < count; count is a multiple of 8.
// `in` and `out` may be the same array. Avx2 requires an AVX2 CPU.
inline void log_batch(MathPath path, const float* in, float* out, std::size_t count) noexcept {
  if (path == MathPath::Avx2) return detail::log_batch_avx2(in, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = std::log(in[i]);
}

inline void exp_batch(MathPath path, const float* in, float* out, std::size_t count) noexcept {
  if (path == MathPath::Avx2) return detail::exp_batch_avx2(in, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = std::exp(in[i]);
}

}  // namespace halvex::peltra
