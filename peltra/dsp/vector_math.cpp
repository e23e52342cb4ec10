// Run-time choice between the scalar and the AVX2 transcendental paths.
#include "peltra/dsp/vector_math.h"

namespace halvex::peltra {

MathPath best_math_path() noexcept {
  static const MathPath best = __builtin_cpu_supports("avx2") ? MathPath::Avx2 : MathPath::Scalar;
  return best;
}

const char* to_string(MathPath path) noexcept { return path == MathPath::Avx2 ? "avx2" : "scalar"; }

}  // namespace halvex::peltra
