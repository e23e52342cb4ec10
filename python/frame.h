// The Python face of a frame record.
//
// The class HalvexFrame wraps HalvexFrameWrapper itself, so other bindings
// hand a finished record to Python with to_python(std::move(record)) and take
// a HalvexFrame argument as `const HalvexFrameWrapper&`.
#pragma once

#include <pybind11/pybind11.h>

#include "frame/wrappers.h"

namespace halvex::python {

inline pybind11::object to_python(HalvexFrameWrapper&& frame) {
  return pybind11::cast(std::move(frame), pybind11::return_value_policy::move);
}

}  // namespace halvex::python
