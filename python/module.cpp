// Entry point of the halvex_api module: classes first, then functions, in
// the order users see them listed.
#include "python/bindings.h"
#include "python/gil_release.h"

PYBIND11_MODULE(halvex_api, m) {
  using namespace halvex::python;
  m.doc() = "";
  remember_main_thread();
  register_frame(m);
  register_playback(m);
  register_points_client(m);
  register_peltra_config(m);
  register_peltra_client(m);
  register_recorder(m);
  register_logging(m);
  register_frame_functions(m);
}
