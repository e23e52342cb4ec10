// The one UTF-8 check: texts from messages, files (configuration,
// calibration tables) and C callers are all held to the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvex {

// Nothing when `text` is valid UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF); otherwise the decoding error, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

// `text` with every invalid sequence replaced by U+FFFD (for names shown to users).
std::string to_utf8_lossy(std::string_view text);

}  // namespace halvex
