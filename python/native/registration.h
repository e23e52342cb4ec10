// Registration functions of the halvex._native module, one per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace halvex::python::native {

void register_capture(pybind11::module_& m);  // Capture, CaptureReader, OfflineProcessor, replay

}  // namespace halvex::python::native
