// Paths handed in from Python. A Python string may hold NUL characters, which
// the operating system would take as the end of the path, so that another
// file than the one named would be opened: such a path is refused with
// ValueError, as Python's own open() refuses it.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "core/path_check.h"

namespace halvex::python {

inline const std::string& checked_path(const std::string& path, const char* argument) {
  if (!check_path_has_no_nul(path).ok()) {
    throw pybind11::value_error(std::string("embedded null byte in ") + argument);
  }
  return path;
}

}  // namespace halvex::python
