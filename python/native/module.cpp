// Entry point of the halvex._native module. halvex_api is imported first so
// that its HalvexFrame class is registered before any function here takes or
// returns one.
#include "python/gil_release.h"
#include "python/native/registration.h"

PYBIND11_MODULE(_native, m) {
  using namespace halvex::python::native;
  pybind11::module_::import("halvex_api");
  m.doc() = "Native helpers of the halvex package";
  halvex::python::remember_main_thread();
  register_capture(m);
  register_config(m);
  register_frame_fields(m);
  register_live_streams(m);
  register_logging(m);
  register_recording(m);
  register_simulators(m);
  register_simulated_drive(m);
  register_motion(m);
  register_rig(m);
}
