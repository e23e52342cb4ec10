// Entry point of the halvex._native module. halvex_api is imported first so
// that its HalvexFrame class is registered before any function here takes or
// returns one.
#include "python/native/registration.h"

PYBIND11_MODULE(_native, m) {
  using namespace halvex::python::native;
  pybind11::module_::import("halvex_api");
  m.doc() = "Native helpers of the halvex package";
  register_capture(m);
  register_frame_fields(m);
  register_live_streams(m);
  register_logging(m);
  register_simulators(m);
  register_simulated_drive(m);
  register_motion(m);
}
