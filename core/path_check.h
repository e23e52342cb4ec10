// Paths with an embedded NUL character: the operating system would read
// only the part before it and open another file than the one named, so
// every opener refuses them first.
#pragma once

#include <string_view>

#include "core/error.h"

namespace halvex {

inline Status check_path_has_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error("file name contained an unexpected NUL byte");
  return success();
}

}  // namespace halvex
