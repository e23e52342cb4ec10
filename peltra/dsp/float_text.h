// Decimal float32 literals as the calibration files write them: optional
// sign, digits with an optional fraction and exponent, or inf / infinity /
// nan in any case. Parsing is exact (correctly rounded); out-of-range values
// become infinity or zero.
#pragma once

#include <string_view>

#include "core/error.h"

namespace halvex::peltra {

// Errors carry "cannot parse float from empty string" or "invalid float literal".
Result<float> parse_f32(std::string_view text);

// Surrounding whitespace (ASCII and the other Unicode White_Space
// characters) removed from valid UTF-8 text.
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace halvex::peltra
