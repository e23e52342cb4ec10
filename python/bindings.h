// Registration functions of the halvex_api module, one per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace halvex::python {

void register_frame(pybind11::module_& m);            // HalvexFrame
void register_playback(pybind11::module_& m);         // HalvexPlayback
void register_points_client(pybind11::module_& m);    // HalvexClient
void register_peltra_config(pybind11::module_& m);    // PeltraConfig
void register_peltra_client(pybind11::module_& m);    // PeltraClient
void register_recorder(pybind11::module_& m);         // HalvexRecorder, RecordStatus
void register_logging(pybind11::module_& m);          // init_halvex_logging
void register_frame_functions(pybind11::module_& m);  // create_default_frame, create_test_frame

}  // namespace halvex::python
