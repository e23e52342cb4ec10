// Python class PeltraConfig: the sensor client's configuration, built with
// defaults and setters or loaded from a JSON file.
#include "peltra/client/peltra_config.h"

#include <iterator>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "log/log.h"
#include "python/bindings.h"
#include "python/path_argument.h"

namespace py = pybind11;

namespace halvex::python {

namespace {

using Config = peltra::PeltraConfig;
// Target under which set_real_only_channels logs the channel indices it skipped.
constexpr const char* kLogTarget = "peltra_client::py::config_py";

// Registers setter `name` taking one argument called `arg`, storing it with
// `member`; the docstring starts with the signature line Python tools read.
template <typename Value>
void setter(py::class_<Config>& cls, const char* name, const char* arg, void (Config::*member)(Value),
            const char* text) {
  // The Python name comes first in the docstring: name "set_pfa" with arg "v" gives
  // "set_pfa($self, v)\n--\n\n" followed by the text.
  const std::string doc = fmt::format("{}($self, {})\n--\n\n{}", name, arg, text);
  // The member pointer is captured by value. The argument that pybind11 converted is moved into
  // the configuration's setter.
  cls.def(
      name, [member](Config& self, Value v) { (self.*member)(std::move(v)); }, py::arg(arg),
      py::doc(doc.c_str()));  // pybind11 keeps its own copy
}

// A setter of a file or directory path: refused when it holds a NUL.
void path_setter(py::class_<Config>& cls, const char* name, const char* arg, void (Config::*member)(std::string),
                 const char* text) {
  const std::string doc = fmt::format("{}($self, {})\n--\n\n{}", name, arg, text);
  // checked_path throws ValueError naming arg before the member is called, so a refused path
  // leaves the configuration unchanged. Otherwise the checked string is copied into the setter's
  // by-value parameter.
  cls.def(
      name, [member, arg](Config& self, std::string path) { (self.*member)(std::string(checked_path(path, arg))); },
      py::arg(arg), py::doc(doc.c_str()));
}

// Kind only changes anything for setters that take std::string; register_listed ignores it for
// every other value type.
enum class Kind { Value, Path };

// How each listed setter appears in Python: its argument's name, whether it
// takes a file or directory path, and its docstring.
struct SetterText {
  // Compared against the stringified macro name, so it must match it exactly. With duplicate
  // names, find_text returns the first.
  std::string_view name;  // without "set_"
  const char* arg;
  Kind kind;
  const char* doc;
};

// clang-format off
constexpr SetterText kSetterTexts[] = {
    {"bind_addr", "v", Kind::Value,
     "Set the UDP bind address including port (e.g. \"0.0.0.0:5678\")"},
    {"group_addr", "v", Kind::Value,
     "Set the multicast group address (e.g. \"224.0.0.0\")"},
    {"interface_addr", "v", Kind::Value,
     "Set the network interface address (e.g. \"0.0.0.0\" for default)"},
    {"batch_size", "v", Kind::Value,
     "Maximum number of peaks messages per batch before flushing to the pipeline."},
    {"recv_buffer_size", "v", Kind::Value,
     "Size of the pre-allocated UDP receive buffer in bytes."},
    {"receiver_channel_capacity", "v", Kind::Value,
     "Channel capacity for batched messages from receiver to pipeline."},
    {"use_msg_timestamp", "v", Kind::Value,
     "Use timestamps from received packets instead of system time on receipt."},
    {"peaks_per_frame", "v", Kind::Value,
     "Number of peaks sampled per frame.\nOmit calling this setter to use the sensor default."},
    {"pfa", "v", Kind::Value,
     "Probability of False Alarm for optional SNR thresholding.\nRecommended range: [1e-6, 1e-3]."},
    {"vel_corr_file", "path", Kind::Path,
     "Path to velocity correction coefficients file (CSV: 128 rows \u00d7 6 columns)."},
    {"vel_corr_factor", "v", Kind::Value,
     "Velocity correction multiplier."},
    {"refl_scale_file", "path", Kind::Path,
     "Path to reflectance scale factors file (CSV: 128 values, one per elevation)."},
    {"bandwidth_hz", "v", Kind::Value,
     "Chirp sweep bandwidth in Hz."},
    {"elevation_fov_deg", "v", Kind::Value,
     "Elevation field of view in degrees."},
    {"force_positive_range", "v", Kind::Value,
     "[DEBUG] Force always-positive range output.\n"
     "WARNING: Temporary Peltra development flag \u2014 do not use in production."},
    {"discard_first_n_peaks", "v", Kind::Value,
     "[DEBUG] Discard the first N peaks based on ramp_count (0-indexed).\n"
     "WARNING: Debug feature for Peltra dev line scanner mode."},
    {"range_min", "v", Kind::Value,
     "Minimum range filter in meters."},
    {"range_max", "v", Kind::Value,
     "Maximum range filter in meters."},
    {"doppler_min", "v", Kind::Value,
     "Minimum Doppler filter in m/s."},
    {"doppler_max", "v", Kind::Value,
     "Maximum Doppler filter in m/s."},
    {"azimuth_deg_min", "v", Kind::Value,
     "Minimum azimuth filter in degrees."},
    {"azimuth_deg_max", "v", Kind::Value,
     "Maximum azimuth filter in degrees."},
    {"elevation_deg_min", "v", Kind::Value,
     "Minimum elevation filter in degrees."},
    {"elevation_deg_max", "v", Kind::Value,
     "Maximum elevation filter in degrees."},
    {"spatial_range_threshold", "v", Kind::Value,
     "Range threshold for spatial outlier filter in meters."},
    {"spatial_doppler_threshold", "v", Kind::Value,
     "Doppler threshold for spatial outlier filter in m/s."},
    {"spatial_min_neighbors", "v", Kind::Value,
     "Minimum number of neighbors for a point to pass the spatial outlier filter."},
    {"interp_range_threshold", "v", Kind::Value,
     "Range threshold for elevation interpolation in meters."},
    {"interp_doppler_threshold", "v", Kind::Value,
     "Doppler threshold for elevation interpolation in m/s."},
    {"mirror_peaks", "v", Kind::Value,
     "Enable multicast mirroring of raw peaks for external logging."},
    {"mirror_group_addr", "v", Kind::Value,
     "Multicast group address for peaks mirroring (e.g. \"224.0.0.1:5555\")."},
    {"mirror_bind_addr", "v", Kind::Value,
     "Bind address for the peaks mirror sender (e.g. \"127.0.0.1:0\")."},
    {"eval_mode", "v", Kind::Value,
     "Enable timing and drop statistics evaluation with generated reports."},
    {"report_dir", "v", Kind::Path,
     "Directory for evaluation report files. Only used when eval mode is enabled.\n"
     "Default: \"./reports\""},
};
// clang-format on

constexpr const SetterText* find_text(std::string_view name) {
  // Linear search. Being constexpr, it also runs at compile time inside the static_asserts below.
  for (const SetterText& text : kSetterTexts)
    if (text.name == name) return &text;
  return nullptr;
}

// Every listed setter has its text, and every text a setter.
#define HALVEX_PY_HAS_TEXT(name, ...) static_assert(find_text(#name) != nullptr, "no Python text for set_" #name);
// Each entry of the configuration's setter lists expands to one static_assert. A setter added
// there without a row in kSetterTexts stops the build. In the count check, HALVEX_PY_COUNT turns N
// entries into "0 +1 … +1", which sums to N.
HALVEX_PELTRA_CONFIG_TEXT_SETTERS(HALVEX_PY_HAS_TEXT)
HALVEX_PELTRA_CONFIG_VALUE_SETTERS(HALVEX_PY_HAS_TEXT)
#undef HALVEX_PY_HAS_TEXT
#define HALVEX_PY_COUNT(...) +1
static_assert(std::size(kSetterTexts) == 0 HALVEX_PELTRA_CONFIG_TEXT_SETTERS(HALVEX_PY_COUNT)
                                             HALVEX_PELTRA_CONFIG_VALUE_SETTERS(HALVEX_PY_COUNT));
#undef HALVEX_PY_COUNT

// find_text is dereferenced without a null check. Names taken from the setter lists always have a
// row, as the static_asserts above require.
template <typename Value>
void register_listed(py::class_<Config>& cls, std::string_view name, void (Config::*member)(Value)) {
  const SetterText& text = *find_text(name);
  const std::string setter_name = fmt::format("set_{}", name);
  // if constexpr discards the path branch for non-string setters, which path_setter's std::string
  // member type could not accept. A Path row on such a setter falls through to the plain setter.
  if constexpr (std::is_same_v<Value, std::string>) {
    if (text.kind == Kind::Path) {
      path_setter(cls, setter_name.c_str(), text.arg, member, text.doc);
      return;
    }
  }
  setter<Value>(cls, setter_name.c_str(), text.arg, member, text.doc);
}

}  // namespace

void register_peltra_config(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  py::class_<Config> cls(m, "PeltraConfig",
                         "PeltraConfig()\n--\n\n"
                         "Configuration for the Peltra LiDAR pipeline.\n\n"
                         "Construct either from a JSON file or with defaults and setters.");
  // A PeltraConfig() built from Python starts from Config::defaults(); each setter then changes
  // one field.
  cls.def(py::init([] { return Config::defaults(); }),
          "__init__(self)\n--\n\n"
          "Configuration for the Peltra LiDAR pipeline.\n\n"
          "Construct either from a JSON file or with defaults and setters.");

  cls.def_static(
      "from_json",
      [](const std::string& path) {
        // The return value is unused: the call is there for its ValueError, raised before the
        // interpreter lock is let go.
        checked_path(path, "path");
        // Opening may block (a FIFO with no writer): other threads run meanwhile.
        Result<Config> loaded = [&] {
          // The lambda runs at once, so the release ends before the result is checked. The
          // ValueError is then thrown with the lock held.
          py::gil_scoped_release unlocked;
          return Config::from_json(path);
        }();
        // A failed load reaches Python as ValueError carrying the loader's message.
        if (!loaded.ok()) throw py::value_error(loaded.error().message());
        return std::move(loaded).value();
      },
      py::arg("path"),
      "from_json(path)\n--\n\n"
      "Load a PeltraConfig from a JSON file.\n"
      "Missing fields default to their standard values.\n\n"
      "Example:\n"
      "    config = PeltraConfig.from_json(\"config.json\")\n"
      "    client = PeltraClient(config)");

  // The plain setters, from the configuration's own list of them.
#define HALVEX_PY_TEXT_SETTER(name, member) register_listed<std::string>(cls, #name, &Config::set_##name);
// Each list entry becomes register_listed with the setter's own parameter type, and std::string
// for text setters. The member argument of the macros is not used here.
#define HALVEX_PY_VALUE_SETTER(name, type, member) register_listed<type>(cls, #name, &Config::set_##name);
  HALVEX_PELTRA_CONFIG_TEXT_SETTERS(HALVEX_PY_TEXT_SETTER)
  HALVEX_PELTRA_CONFIG_VALUE_SETTERS(HALVEX_PY_VALUE_SETTER)
#undef HALVEX_PY_TEXT_SETTER
#undef HALVEX_PY_VALUE_SETTER

  // The ones that do more than store a value.
  cls.def(
      "set_real_only_channels",
      [](Config& self, const std::vector<std::uint8_t>& channels) {
        // The setter returns the indices it skipped. Each one is only logged, never raised: [1, 9]
        // stores 1 and logs a warning for 9.
        for (const std::uint8_t skipped : self.set_real_only_channels(channels))
          HLOG_WARN(kLogTarget, "set_real_only_channels: invalid channel index {} (must be 0-7), ignored", skipped);
      },
      py::arg("channels"),
      "set_real_only_channels($self, channels)\n--\n\n"
      "Channel indices (0-7) that use real-only FFT.\n"
      "Omitted channels use complex FFT (default).");
  // These setters have no row in kSetterTexts (the count check forbids one), so they are
  // registered directly with their own docstrings.
  setter<std::vector<std::uint8_t>>(cls, "set_missing_elevations", "v", &Config::set_missing_elevations,
                                    "Missing elevation indices to interpolate (must be even: 0, 2, 4, \u2026 254).\n"
                                    "Setting this enables elevation interpolation. Default: disabled (empty list).");
  setter<bool>(cls, "set_keep_invalid_points", "v", &Config::set_keep_invalid_points,
               "Keep invalid points (drop_reason != Success) in the assembled point cloud.\n"
               "Default: false (invalid points are filtered out).");
}

}  // namespace halvex::python
