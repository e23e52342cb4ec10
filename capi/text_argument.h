// Text arguments of the C functions: NUL-terminated UTF-8 owned by the caller.
#pragma once

#include <optional>
#include <string_view>

#include "core/utf8.h"

namespace halvex::capi {

// The text as a view, or nothing when it is null or not valid UTF-8.
inline std::optional<std::string_view> text_argument(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (halvex::utf8_error(view)) return std::nullopt;
  return view;
}

}  // namespace halvex::capi
