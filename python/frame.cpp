// Python binding: not yet available.
#include "python/bindings.h"

namespace halvex::python {

void register_frame(pybind11::module_& /*m*/) {}
void register_frame_functions(pybind11::module_& /*m*/) {}

}  // namespace halvex::python
