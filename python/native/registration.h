// Registration functions of the halvex._native module, one per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace halvex::python::native {

void register_capture(pybind11::module_& m);  // Capture, CaptureReader, OfflineProcessor, capture_destinations, replay
void register_config(pybind11::module_& m);   // load_config, config_json, set_ramps_per_frame, config_endpoint
void register_frame_fields(
    pybind11::module_& m);  // point_dtype, frame_points, frame_valid_mask, frame_time_ns, frame_versions
void register_live_streams(pybind11::module_& m);     // SensorStream, PointStream
void register_logging(pybind11::module_& m);          // init_logging
void register_recording(pybind11::module_& m);        // recording_frame_count
void register_simulators(pybind11::module_& m);       // simulate_sensor, simulate_rig, simulate_points
void register_simulated_drive(pybind11::module_& m);  // SimulatedDrive, SimulatedRig
void register_motion(pybind11::module_& m);           // estimate_motion, deskew_points
void register_rig(pybind11::module_& m);              // Rig, RigSensor

}  // namespace halvex::python::native
