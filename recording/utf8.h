// UTF-8 checks for path components shown to users.
#pragma once

#include <string>
#include <string_view>

namespace halvex::recording {

bool is_valid_utf8(std::string_view text) noexcept;
// `text` with every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace halvex::recording
