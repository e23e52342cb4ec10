// load_config: a sensor configuration read from its JSON file, failing with
// the whole cause (the key, line and column a parser found wrong), where
// halvex_api's PeltraConfig.from_json keeps to its first line; config_json:
// the configuration as JSON text that load_config reads back.
#include "peltra/client/peltra_config.h"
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
}

}  // namespace halvex::python::native
