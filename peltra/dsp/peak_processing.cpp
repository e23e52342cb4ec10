// Peak refinement in float32, each operation in the order that fixes its
// rounding (see peak_math.h).
#include "peltra/dsp/peak_processing.h"

#include "peltra/dsp/peak_math.h"

namespace halvex::peltra {

std::optional<float> bin_to_frequency(float fractional_bin) noexcept {
  return detail::bin_to_frequency_inline(fractional_bin);
}

PeakResult process_peak(const PeakRecord& peak) noexcept {
  PeakResult result;
  detail::process_peak_into(peak, result);
  return result;
}

}  // namespace halvex::peltra
