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
  // Parses JSON text (no validation, no logging); the error is the parser's.
  static Result<PeltraConfig> parse_json(std::string_view text);

  // The first failing rule: receiver, DSP, interpolation, then sdl.target_addr.
  Status validate() const;

  // The whole configuration as one JSON object, keys in declaration order.
  std::string to_json_text() const;


  // Setters shared by the C and Python surfaces; none validates.
  void set_bind_addr(std::string v) { receiver.multicast.bind_addr = std::move(v); }
  void set_group_addr(std::string v) { receiver.multicast.group_addr = std::move(v); }
  void set_interface_addr(std::string v) { receiver.multicast.interface_addr = std::move(v); }
  void set_batch_size(std::size_t v) { receiver.batch_size = v; }
  void set_recv_buffer_size(std::size_t v) { receiver.recv_buffer_size = v; }
  void set_receiver_channel_capacity(std::size_t v) { receiver.channel_capacity = v; }
  void set_use_msg_timestamp(bool v) { receiver.use_msg_timestamp = v; }
  void set_peaks_per_frame(std::uint16_t v) { dsp.peaks_per_frame = v; }
  void set_pfa(float v) { dsp.pfa = v; }
  // Rebuilds the mask all true, then false at every listed index below 8;
  // returns the indices that were skipped (8 or more), in order.
  std::vector<std::uint8_t> set_real_only_channels(std::span<const std::uint8_t> channels);
  void set_vel_corr_file(std::string path) { dsp.vel_corr_file = std::move(path); }
  void set_vel_corr_factor(float v) { dsp.vel_corr_factor = v; }
  void set_refl_scale_file(std::string path) { dsp.refl_scale_file = std::move(path); }
  void set_bandwidth_hz(float v) { dsp.bandwidth_hz = v; }
  void set_elevation_fov_deg(float v) { dsp.elevation_fov_deg = v; }
  void set_force_positive_range(bool v) { dsp.force_positive_range = v; }
  void set_discard_first_n_peaks(std::uint16_t v) { dsp.discard_first_n_peaks = v; }
  void set_range_min(float v) { bounds.range_min = v; }
  void set_range_max(float v) { bounds.range_max = v; }
  void set_doppler_min(float v) { bounds.doppler_min = v; }
  void set_doppler_max(float v) { bounds.doppler_max = v; }
  void set_azimuth_deg_min(float v) { bounds.azimuth_deg_min = v; }
  void set_azimuth_deg_max(float v) { bounds.azimuth_deg_max = v; }
  void set_elevation_deg_min(float v) { bounds.elevation_deg_min = v; }
  void set_elevation_deg_max(float v) { bounds.elevation_deg_max = v; }
  void set_spatial_range_threshold(float v) { spatial_filter.range_threshold = v; }
  void set_spatial_doppler_threshold(float v) { spatial_filter.doppler_threshold = v; }
  void set_spatial_min_neighbors(std::uint8_t v) { spatial_filter.min_neighbors = v; }
  void set_missing_elevations(std::vector<std::uint8_t> v) { elevation_interp.missing_elevations = std::move(v); }
  void set_interp_range_threshold(float v) { elevation_interp.range_threshold = v; }
  void set_interp_doppler_threshold(float v) { elevation_interp.doppler_threshold = v; }
  void set_mirror_peaks(bool v) { mirror.enabled = v; }
  void set_mirror_group_addr(std::string v) { mirror.group_addr = std::move(v); }
  void set_mirror_bind_addr(std::string v) { mirror.bind_addr = std::move(v); }
  void set_keep_invalid_points(bool v) { frame_assembler.filter_invalid_points = !v; }
  void set_eval_mode(bool v) { eval.enabled = v; }
  void set_report_dir(std::string v) { eval.report_dir = std::move(v); }
};

}  // namespace halvex::peltra
