// The AVX2 kernels of vector_math.h. This file alone is built with -mavx2:
// it includes nothing whose inline functions other files also use, so no
// AVX2 instruction can reach code that runs before the CPU check.
#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

namespace halvex::peltra::detail {

void log_batch_avx2(const float* in, float* out, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; i += 8) _mm256_storeu_ps(out + i, Sleef_logf8_u10avx2(_mm256_loadu_ps(in + i)));
}

void exp_batch_avx2(const float* in, float* out, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; i += 8) _mm256_storeu_ps(out + i, Sleef_expf8_u10avx2(_mm256_loadu_ps(in + i)));
}

}  // namespace halvex::peltra::detail
