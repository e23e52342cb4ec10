// init_logging: this module carries its own copy of the core library, hence
// its own logger, which the package installs next to halvex_api's.
#include "log/log.h"
#include "python/native/registration.h"

namespace halvex::python::native {

void register_logging(pybind11::module_& m) {
  m.def(
      "init_logging", [] { return halvex::log::init(); },
      "Install the logger of the native helpers; False when it was already installed.");
}

}  // namespace halvex::python::native
