// Python binding: not yet available.
#include "python/bindings.h"

namespace halvex::python {

void register_recorder(pybind11::module_& /*m*/) {}

}  // namespace halvex::python
