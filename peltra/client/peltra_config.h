// Everything a sensor client needs before it starts: the receive socket and
// batching, the DSP settings, point bounds, the outlier and interpolation
// stages, the raw-packet mirror, evaluation reports and an FPGA target.
// Built from defaults plus setters, or from a JSON file in which every key
// is optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "peltra/dsp/dsp_config.h"
#include "peltra/pipeline/elevation_interpolator.h"
#include "peltra/pipeline/frame_assembler.h"
#include "peltra/pipeline/spatial_outlier_filter.h"
#include "peltra/receiver/receiver_config.h"
#include "udp/config.h"

namespace halvex::peltra {

// The most missing elevation rows a configuration holds: the C setter keeps
// this many and a JSON file may list no more.
inline constexpr std::size_t kMaxMissingElevations = 128;

// Point limits; an absent limit does not filter. Angles in degrees.
struct BoundsConfig {
  std::optional<float> range_min;
  std::optional<float> range_max;
  std::optional<float> doppler_min;
  std::optional<float> doppler_max;
  std::optional<float> azimuth_deg_min;
  std::optional<float> azimuth_deg_max;
  std::optional<float> elevation_deg_min;
  std::optional<float> elevation_deg_max;

  // The limits the DSP applies: azimuth and elevation in radians.
  PointBounds to_point_bounds() const noexcept;
  bool operator==(const BoundsConfig&) const = default;
};

// The multicast copy of every raw sensor datagram.
struct MirrorConfig {
  bool enabled = false;
  std::string group_addr = "224.0.0.1:5555";
  std::string bind_addr = "127.0.0.1:0";
  bool operator==(const MirrorConfig&) const = default;
};

struct EvalConfig {
  bool enabled = false;
  std::string report_dir = "./reports";
  bool operator==(const EvalConfig&) const = default;
};

// An FPGA target endpoint, carried and validated but not acted upon.
struct SdlConfig {
  std::string target_addr = "192.168.1.128:1234";
  float timeout_sec = 10.0f;
  std::uint8_t max_retries = 5;
  bool operator==(const SdlConfig&) const = default;
};

// The plain setters of PeltraConfig, each with the member it stores into:
// the class defines them from these lists and the C surface its functions
// (peltra_config_set_<name>). Text settings take a string, every other one
// a value of the given type.
#define HALVEX_PELTRA_CONFIG_TEXT_SETTERS(X)           \
  X(bind_addr, receiver.multicast.bind_addr)           \
  X(group_addr, receiver.multicast.group_addr)         \
  X(interface_addr, receiver.multicast.interface_addr) \
  X(vel_corr_file, dsp.vel_corr_file)                  \
  X(refl_scale_file, dsp.refl_scale_file)              \
  X(mirror_group_addr, mirror.group_addr)              \
  X(mirror_bind_addr, mirror.bind_addr)                \
  X(report_dir, eval.report_dir)

#define HALVEX_PELTRA_CONFIG_VALUE_SETTERS(X)                            \
  X(batch_size, std::size_t, receiver.batch_size)                        \
  X(recv_buffer_size, std::size_t, receiver.recv_buffer_size)            \
  X(receiver_channel_capacity, std::size_t, receiver.channel_capacity)   \
  X(use_msg_timestamp, bool, receiver.use_msg_timestamp)                 \
  X(peaks_per_frame, std::uint16_t, dsp.peaks_per_frame)                 \
  X(pfa, float, dsp.pfa)                                                 \
  X(vel_corr_factor, float, dsp.vel_corr_factor)                         \
  X(bandwidth_hz, float, dsp.bandwidth_hz)                               \
  X(elevation_fov_deg, float, dsp.elevation_fov_deg)                     \
  X(force_positive_range, bool, dsp.force_positive_range)                \
  X(discard_first_n_peaks, std::uint16_t, dsp.discard_first_n_peaks)     \
  X(range_min, float, bounds.range_min)                                  \
  X(range_max, float, bounds.range_max)                                  \
  X(doppler_min, float, bounds.doppler_min)                              \
  X(doppler_max, float, bounds.doppler_max)                              \
  X(azimuth_deg_min, float, bounds.azimuth_deg_min)                      \
  X(azimuth_deg_max, float, bounds.azimuth_deg_max)                      \
  X(elevation_deg_min, float, bounds.elevation_deg_min)                  \
  X(elevation_deg_max, float, bounds.elevation_deg_max)                  \
  X(spatial_range_threshold, float, spatial_filter.range_threshold)      \
  X(spatial_doppler_threshold, float, spatial_filter.doppler_threshold)  \
  X(spatial_min_neighbors, std::uint8_t, spatial_filter.min_neighbors)   \
  X(interp_range_threshold, float, elevation_interp.range_threshold)     \
  X(interp_doppler_threshold, float, elevation_interp.doppler_threshold) \
  X(mirror_peaks, bool, mirror.enabled)                                  \
  X(eval_mode, bool, eval.enabled)

struct PeltraConfig {
  ReceiverConfig receiver;
  DspConfig dsp;
  BoundsConfig bounds;
  SpatialOutlierConfig spatial_filter;
  ElevationInterpConfig elevation_interp;
  MirrorConfig mirror;
  FrameAssemblerConfig frame_assembler;
  EvalConfig eval;
  SdlConfig sdl;

  static PeltraConfig defaults() { return {}; }

  // Reads, parses and validates a JSON file. On failure logs the whole
  // error chain once at Error and returns the error.
  static Result<PeltraConfig> from_json(const std::string& path);
  // The same without the log line, for callers that report the error themselves.
  static Result<PeltraConfig> load_json(const std::string& path);
  // Parses JSON text (no validation, no logging); the error is the parser's.
  static Result<PeltraConfig> parse_json(std::string_view text);

  // The first failing rule: receiver, DSP, interpolation, then sdl.target_addr.
  Status validate() const;

  // The whole configuration as one JSON object, keys in declaration order.
  std::string to_json_text() const;

  // Setters shared by the C and Python surfaces; none validates. The plain
  // ones come from the lists below; these three do more than store a value.

  // Rebuilds the mask all true, then false at every listed index below 8;
  // returns the indices that were skipped (8 or more), in order.
  std::vector<std::uint8_t> set_real_only_channels(std::span<const std::uint8_t> channels);
  void set_missing_elevations(std::vector<std::uint8_t> v) { elevation_interp.missing_elevations = std::move(v); }
  void set_keep_invalid_points(bool v) { frame_assembler.filter_invalid_points = !v; }
  // The sensor's ramps per frame, for both that use it: the receiver hands
  // its batch to the pipeline at a frame's last ramp, the DSP cuts frames
  // there. set_peaks_per_frame sets the DSP's alone.
  void set_ramps_per_frame(std::uint16_t v) {
    receiver.peaks_per_frame = v;
    dsp.peaks_per_frame = v;
  }

#define HALVEX_PELTRA_TEXT_SETTER(name, member) \
  void set_##name(std::string v) { member = std::move(v); }
#define HALVEX_PELTRA_VALUE_SETTER(name, type, member) \
  void set_##name(type v) { member = v; }
  HALVEX_PELTRA_CONFIG_TEXT_SETTERS(HALVEX_PELTRA_TEXT_SETTER)
  HALVEX_PELTRA_CONFIG_VALUE_SETTERS(HALVEX_PELTRA_VALUE_SETTER)
#undef HALVEX_PELTRA_TEXT_SETTER
#undef HALVEX_PELTRA_VALUE_SETTER
};

}  // namespace halvex::peltra
