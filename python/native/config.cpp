// What the package needs of a sensor configuration beyond halvex_api's
// setters. load_config: a configuration read from its JSON file, failing with
// the whole cause (the key, line and column a parser found wrong), where
// halvex_api's PeltraConfig.from_json keeps to its first line; config_json:
// the configuration as JSON text that load_config reads back; one
// ramps-per-frame value for the receiver and the DSP; the stream's endpoint
// as data rather than as text to take apart.
#include <pybind11/pybind11.h>

#include "peltra/client/peltra_config.h"
#include "python/native/endpoint.h"
#include "python/native/registration.h"

namespace halvex::python::native {

namespace py = pybind11;

void register_config(py::module_& m) {
  m.def(
      "load_config",
      [](const std::string& path) {
        Result<peltra::PeltraConfig> loaded = [&] {
          py::gil_scoped_release unlocked;  // a FIFO without a writer blocks the open
          return peltra::PeltraConfig::from_json(path);
        }();
        if (!loaded.ok()) throw py::value_error(loaded.error().chain());
        return std::move(loaded).value();
      },
      py::arg("path"),
      "load_config(path) -> halvex_api.PeltraConfig. Raises ValueError with every cause of a configuration that "
      "cannot be read, parsed or validated.");
  m.def(
      "config_json", [](const peltra::PeltraConfig& config) { return config.to_json_text(); }, py::arg("config"),
      "config_json(config) -> str. The whole configuration as one JSON object, every key present.");
  m.def(
      "set_ramps_per_frame",
      [](peltra::PeltraConfig& config, std::uint16_t ramps) { config.set_ramps_per_frame(ramps); }, py::arg("config"),
      py::arg("ramps_per_frame"),
      "Set the sensor's ramps per frame for both the receiver (which hands a batch on at a frame's last ramp)\n"
      "and the DSP (which cuts frames there).");
  m.def(
      "config_endpoint", [](const peltra::PeltraConfig& config) { return endpoint_tuple(config.receiver.multicast); },
      py::arg("config"),
      "The multicast group, UDP port (of the bind address) and local interface address a sensor client with\n"
      "this configuration receives on. Raises ValueError when the bind address gives no socket address.");
}

}  // namespace halvex::python::native
