// Raising Python's IOError (OSError) from a binding with a given text.
#pragma once

#include <Python.h>

#include <string>

#include <pybind11/pybind11.h>

namespace halvex::python {

[[noreturn]] inline void raise_io_error(const std::string& message) {
  PyErr_SetString(PyExc_IOError, message.c_str());
  throw pybind11::error_already_set();
}

}  // namespace halvex::python
