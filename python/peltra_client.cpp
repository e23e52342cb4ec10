// Python binding: not yet available.
#include "python/bindings.h"

namespace halvex::python {

void register_peltra_client(pybind11::module_& /*m*/) {}

}  // namespace halvex::python
