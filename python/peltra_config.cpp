// Python class PeltraConfig: the sensor client's configuration, built with
// defaults and setters or loaded from a JSON file.
#include "peltra/client/peltra_config.h"

#include <pybind11/stl.h>

#include "log/log.h"
#include "python/bindings.h"
#include "python/path_argument.h"

namespace py = pybind11;

namespace halvex::python {

namespace {

using Config = peltra::PeltraConfig;
constexpr const char* kLogTarget = "peltra_client::py::config_py";

// Registers setter `name` taking one argument called `arg`, storing it with
// `member`; the docstring starts with the signature line Python tools read.
template <typename Value>
void setter(py::class_<Config>& cls, const char* name, const char* arg, void (Config::*member)(Value),
            const char* text) {
  const std::string doc = fmt::format("{}($self, {})\n--\n\n{}", name, arg, text);
  cls.def(
      name, [member](Config& self, Value v) { (self.*member)(std::move(v)); }, py::arg(arg),
      py::doc(doc.c_str()));  // pybind11 keeps its own copy
}

// A setter of a file or directory path: refused when it holds a NUL.
void path_setter(py::class_<Config>& cls, const char* name, const char* arg, void (Config::*member)(std::string),
                 const char* text) {
  const std::string doc = fmt::format("{}($self, {})\n--\n\n{}", name, arg, text);
  cls.def(
      name, [member, arg](Config& self, std::string path) { (self.*member)(std::string(checked_path(path, arg))); },
      py::arg(arg), py::doc(doc.c_str()));
}

}  // namespace

void register_peltra_config(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  py::class_<Config> cls(m, "PeltraConfig",
                         "PeltraConfig()\n--\n\n"
                         "Configuration for the Peltra LiDAR pipeline.\n\n"
                         "Construct either from a JSON file or with defaults and setters.");
  cls.def(py::init([] { return Config::defaults(); }),
          "__init__(self)\n--\n\n"
          "Configuration for the Peltra LiDAR pipeline.\n\n"
          "Construct either from a JSON file or with defaults and setters.");

  cls.def_static(
      "from_json",
      [](const std::string& path) {
        checked_path(path, "path");
        // Opening may block (a FIFO with no writer): other threads run meanwhile.
        Result<Config> loaded = [&] {
          py::gil_scoped_release unlocked;
          return Config::from_json(path);
        }();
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

  setter<std::string>(cls, "set_bind_addr", "v", &Config::set_bind_addr,
                      "Set the UDP bind address including port (e.g. \"0.0.0.0:5678\")");
  setter<std::string>(cls, "set_group_addr", "v", &Config::set_group_addr,
                      "Set the multicast group address (e.g. \"224.0.0.0\")");
  setter<std::string>(cls, "set_interface_addr", "v", &Config::set_interface_addr,
                      "Set the network interface address (e.g. \"0.0.0.0\" for default)");
  setter<std::size_t>(cls, "set_batch_size", "v", &Config::set_batch_size,
                      "Maximum number of peaks messages per batch before flushing to the pipeline.");
  setter<std::size_t>(cls, "set_recv_buffer_size", "v", &Config::set_recv_buffer_size,
                      "Size of the pre-allocated UDP receive buffer in bytes.");
  setter<std::size_t>(cls, "set_receiver_channel_capacity", "v", &Config::set_receiver_channel_capacity,
                      "Channel capacity for batched messages from receiver to pipeline.");
  setter<bool>(cls, "set_use_msg_timestamp", "v", &Config::set_use_msg_timestamp,
               "Use timestamps from received packets instead of system time on receipt.");
  setter<std::uint16_t>(cls, "set_peaks_per_frame", "v", &Config::set_peaks_per_frame,
                        "Number of peaks sampled per frame.\nOmit calling this setter to use the sensor default.");
  setter<float>(cls, "set_pfa", "v", &Config::set_pfa,
                "Probability of False Alarm for optional SNR thresholding.\nRecommended range: [1e-6, 1e-3].");

  cls.def(
      "set_real_only_channels",
      [](Config& self, const std::vector<std::uint8_t>& channels) {
        for (const std::uint8_t skipped : self.set_real_only_channels(channels))
          HLOG_WARN(kLogTarget, "set_real_only_channels: invalid channel index {} (must be 0-7), ignored", skipped);
      },
      py::arg("channels"),
      "set_real_only_channels($self, channels)\n--\n\n"
      "Channel indices (0-7) that use real-only FFT.\n"
      "Omitted channels use complex FFT (default).");

  path_setter(cls, "set_vel_corr_file", "path", &Config::set_vel_corr_file,
              "Path to velocity correction coefficients file (CSV: 128 rows \u00d7 6 columns).");
  setter<float>(cls, "set_vel_corr_factor", "v", &Config::set_vel_corr_factor, "Velocity correction multiplier.");
  path_setter(cls, "set_refl_scale_file", "path", &Config::set_refl_scale_file,
              "Path to reflectance scale factors file (CSV: 128 values, one per elevation).");
  setter<float>(cls, "set_bandwidth_hz", "v", &Config::set_bandwidth_hz, "Chirp sweep bandwidth in Hz.");
  setter<float>(cls, "set_elevation_fov_deg", "v", &Config::set_elevation_fov_deg,
                "Elevation field of view in degrees.");
  setter<bool>(cls, "set_force_positive_range", "v", &Config::set_force_positive_range,
               "[DEBUG] Force always-positive range output.\n"
               "WARNING: Temporary Peltra development flag \u2014 do not use in production.");
  setter<std::uint16_t>(cls, "set_discard_first_n_peaks", "v", &Config::set_discard_first_n_peaks,
                        "[DEBUG] Discard the first N peaks based on ramp_count (0-indexed).\n"
                        "WARNING: Debug feature for Peltra dev line scanner mode.");
  setter<float>(cls, "set_range_min", "v", &Config::set_range_min, "Minimum range filter in meters.");
  setter<float>(cls, "set_range_max", "v", &Config::set_range_max, "Maximum range filter in meters.");
  setter<float>(cls, "set_doppler_min", "v", &Config::set_doppler_min, "Minimum Doppler filter in m/s.");
  setter<float>(cls, "set_doppler_max", "v", &Config::set_doppler_max, "Maximum Doppler filter in m/s.");
  setter<float>(cls, "set_azimuth_deg_min", "v", &Config::set_azimuth_deg_min, "Minimum azimuth filter in degrees.");
  setter<float>(cls, "set_azimuth_deg_max", "v", &Config::set_azimuth_deg_max, "Maximum azimuth filter in degrees.");
  setter<float>(cls, "set_elevation_deg_min", "v", &Config::set_elevation_deg_min,
                "Minimum elevation filter in degrees.");
  setter<float>(cls, "set_elevation_deg_max", "v", &Config::set_elevation_deg_max,
                "Maximum elevation filter in degrees.");
  setter<float>(cls, "set_spatial_range_threshold", "v", &Config::set_spatial_range_threshold,
                "Range threshold for spatial outlier filter in meters.");
  setter<float>(cls, "set_spatial_doppler_threshold", "v", &Config::set_spatial_doppler_threshold,
                "Doppler threshold for spatial outlier filter in m/s.");
  setter<std::uint8_t>(cls, "set_spatial_min_neighbors", "v", &Config::set_spatial_min_neighbors,
                       "Minimum number of neighbors for a point to pass the spatial outlier filter.");
  setter<std::vector<std::uint8_t>>(cls, "set_missing_elevations", "v", &Config::set_missing_elevations,
                                    "Missing elevation indices to interpolate (must be even: 0, 2, 4, \u2026 254).\n"
                                    "Setting this enables elevation interpolation. Default: disabled (empty list).");
  setter<float>(cls, "set_interp_range_threshold", "v", &Config::set_interp_range_threshold,
                "Range threshold for elevation interpolation in meters.");
  setter<float>(cls, "set_interp_doppler_threshold", "v", &Config::set_interp_doppler_threshold,
                "Doppler threshold for elevation interpolation in m/s.");
  setter<bool>(cls, "set_mirror_peaks", "v", &Config::set_mirror_peaks,
               "Enable multicast mirroring of raw peaks for external logging.");
  setter<std::string>(cls, "set_mirror_group_addr", "v", &Config::set_mirror_group_addr,
                      "Multicast group address for peaks mirroring (e.g. \"224.0.0.1:5555\").");
  setter<std::string>(cls, "set_mirror_bind_addr", "v", &Config::set_mirror_bind_addr,
                      "Bind address for the peaks mirror sender (e.g. \"127.0.0.1:0\").");
  setter<bool>(cls, "set_keep_invalid_points", "v", &Config::set_keep_invalid_points,
               "Keep invalid points (drop_reason != Success) in the assembled point cloud.\n"
               "Default: false (invalid points are filtered out).");
  setter<bool>(cls, "set_eval_mode", "v", &Config::set_eval_mode,
               "Enable timing and drop statistics evaluation with generated reports.");
  path_setter(cls, "set_report_dir", "v", &Config::set_report_dir,
              "Directory for evaluation report files. Only used when eval mode is enabled.\n"
              "Default: \"./reports\"");
}

}  // namespace halvex::python
