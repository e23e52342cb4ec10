// PeltraConfig: JSON loading (record readers in declaration order),
// validation and the JSON rendering used in log lines.
#include "peltra/client/peltra_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/utf8.h"
#include "log/log.h"
#include "peltra/client/json_reader.h"
#include "udp/address.h"

namespace halvex {

// MulticastReceiverConfig lives in namespace halvex; its reader must be
// found there by argument-dependent lookup.
void read_record(const json_config::Document& doc, const json_config::Json& value, const std::string& path,
                 MulticastReceiverConfig& c) {
  json_config::RecordReader r(doc, value, path, "MulticastReceiverConfig",
                              {"bind_addr", "group_addr", "interface_addr"});
  r.field("bind_addr", c.bind_addr);
  r.field("group_addr", c.group_addr);
  r.field("interface_addr", c.interface_addr);
}

}  // namespace halvex

namespace halvex::peltra {

namespace {

constexpr const char* kLogTarget = "peltra_client::peltra_config";

}  // namespace

using json_config::Document;
using json_config::Json;
using json_config::RecordReader;

void read_record(const Document& doc, const Json& value, const std::string& path, ReceiverConfig& c) {
  RecordReader r(doc, value, path, "ReceiverConfig",
                 {"multicast", "batch_size", "recv_buffer_size", "channel_capacity", "use_msg_timestamp",
                  "peaks_per_frame"});
  r.field("multicast", c.multicast);
  r.field("batch_size", c.batch_size);
  r.field("recv_buffer_size", c.recv_buffer_size);
  r.field("channel_capacity", c.channel_capacity);
  r.field("use_msg_timestamp", c.use_msg_timestamp);
  r.field("peaks_per_frame", c.peaks_per_frame);
}

void read_record(const Document& doc, const Json& value, const std::string& path, DspConfig& c) {
  RecordReader r(doc, value, path, "DspConfig",
                 {"peaks_per_frame", "pfa", "iq_mask", "vel_corr_file", "vel_corr_factor", "refl_scale_file",
                  "bandwidth_hz", "elevation_fov_deg", "force_positive_range", "discard_first_n_peaks"});
  r.field("peaks_per_frame", c.peaks_per_frame);
  r.field("pfa", c.pfa);
  r.field("iq_mask", c.iq_mask);
  r.field("vel_corr_file", c.vel_corr_file);
  r.field("vel_corr_factor", c.vel_corr_factor);
  r.field("refl_scale_file", c.refl_scale_file);
  r.field("bandwidth_hz", c.bandwidth_hz);
  r.field("elevation_fov_deg", c.elevation_fov_deg);
  r.field("force_positive_range", c.force_positive_range);
  r.field("discard_first_n_peaks", c.discard_first_n_peaks);
}

void read_record(const Document& doc, const Json& value, const std::string& path, BoundsConfig& c) {
  RecordReader r(doc, value, path, "BoundsConfig",
                 {"range_min", "range_max", "doppler_min", "doppler_max", "azimuth_deg_min", "azimuth_deg_max",
                  "elevation_deg_min", "elevation_deg_max"});
  r.field("range_min", c.range_min);
  r.field("range_max", c.range_max);
  r.field("doppler_min", c.doppler_min);
  r.field("doppler_max", c.doppler_max);
  r.field("azimuth_deg_min", c.azimuth_deg_min);
  r.field("azimuth_deg_max", c.azimuth_deg_max);
  r.field("elevation_deg_min", c.elevation_deg_min);
  r.field("elevation_deg_max", c.elevation_deg_max);
}

void read_record(const Document& doc, const Json& value, const std::string& path, SpatialOutlierConfig& c) {
  RecordReader r(doc, value, path, "SpatialOutlierConfig", {"range_threshold", "doppler_threshold", "min_neighbors"});
  r.field("range_threshold", c.range_threshold);
  r.field("doppler_threshold", c.doppler_threshold);
  r.field("min_neighbors", c.min_neighbors);
}

void read_record(const Document& doc, const Json& value, const std::string& path, ElevationInterpConfig& c) {
  RecordReader r(doc, value, path, "ElevationInterpConfig",
                 {"range_threshold", "doppler_threshold", "missing_elevations"});
  r.field("range_threshold", c.range_threshold);
  r.field("doppler_threshold", c.doppler_threshold);
  r.field("missing_elevations", c.missing_elevations);
}

void read_record(const Document& doc, const Json& value, const std::string& path, MirrorConfig& c) {
  RecordReader r(doc, value, path, "MirrorConfig", {"enabled", "group_addr", "bind_addr"});
  r.field("enabled", c.enabled);
  r.field("group_addr", c.group_addr);
  r.field("bind_addr", c.bind_addr);
}

void read_record(const Document& doc, const Json& value, const std::string& path, FrameAssemblerConfig& c) {
  RecordReader r(doc, value, path, "FrameAssemblerConfig", {"filter_invalid_points"});
  r.field("filter_invalid_points", c.filter_invalid_points);
}

void read_record(const Document& doc, const Json& value, const std::string& path, EvalConfig& c) {
  RecordReader r(doc, value, path, "EvalConfig", {"enabled", "report_dir"});
  r.field("enabled", c.enabled);
  r.field("report_dir", c.report_dir);
}

void read_record(const Document& doc, const Json& value, const std::string& path, SdlConfig& c) {
  RecordReader r(doc, value, path, "SdlConfig", {"target_addr", "timeout_sec", "max_retries"});
  r.field("target_addr", c.target_addr);
  r.field("timeout_sec", c.timeout_sec);
  r.field("max_retries", c.max_retries);
}

void read_record(const Document& doc, const Json& value, const std::string& path, PeltraConfig& c) {
  RecordReader r(doc, value, path, "PeltraConfig",
                 {"receiver", "dsp", "bounds", "spatial_filter", "elevation_interp", "mirror", "frame_assembler",
                  "eval", "sdl"});
  r.field("receiver", c.receiver);
  r.field("dsp", c.dsp);
  r.field("bounds", c.bounds);
  r.field("spatial_filter", c.spatial_filter);
  r.field("elevation_interp", c.elevation_interp);
  r.field("mirror", c.mirror);
  r.field("frame_assembler", c.frame_assembler);
  r.field("eval", c.eval);
  r.field("sdl", c.sdl);
}

PointBounds BoundsConfig::to_point_bounds() const noexcept {
  auto radians = [](std::optional<float> deg) -> std::optional<float> {
    if (!deg) return std::nullopt;
    return *deg * kDegToRad;
  };
  PointBounds b;
  b.range_min = range_min;
  b.range_max = range_max;
  b.radial_vel_min = doppler_min;
  b.radial_vel_max = doppler_max;
  b.azimuth_min = radians(azimuth_deg_min);
  b.azimuth_max = radians(azimuth_deg_max);
  b.elevation_min = radians(elevation_deg_min);
  b.elevation_max = radians(elevation_deg_max);
  return b;
}

std::vector<std::uint8_t> PeltraConfig::set_real_only_channels(std::span<const std::uint8_t> channels) {
  std::array<bool, 8> mask{true, true, true, true, true, true, true, true};
  std::vector<std::uint8_t> skipped;
  for (const std::uint8_t channel : channels) {
    if (channel < 8) {
      mask[channel] = false;
    } else {
      skipped.push_back(channel);
    }
  }
  dsp.iq_mask = mask;
  return skipped;
}

Result<PeltraConfig> PeltraConfig::parse_json(std::string_view text) {
  try {
    const Document doc = Document::parse(text);
    PeltraConfig config;
    read_record(doc, doc.root(), "", config);
    return config;
  } catch (const json_config::ReadError& e) {
    return Error(e.what());
  } catch (const std::exception& e) {  // allocation failure and the like
    return Error(e.what());
  }
}

namespace {

// Configuration files are small; anything larger is refused rather than read.
constexpr std::size_t kMaxConfigFileSize = 64u << 20;

Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) {
      ::close(fd);
      return Error(fmt::format("file is larger than {} bytes", kMaxConfigFileSize));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (utf8_error(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

Result<PeltraConfig> load(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return Error(fmt::format("Failed to read config file: {}", path), std::move(text).error());
  auto config = PeltraConfig::parse_json(*text);
  if (!config.ok()) return Error(fmt::format("Failed to parse config file: {}", path), std::move(config).error());
  if (Status valid = config->validate(); !valid.ok()) return std::move(valid).error();
  return config;
}

Status validate_socket_address_literal(const std::string& text) {
  if (!udp::parse_socket_addr(text).ok())
    return Error::format("invalid fpga.target_addr: '{}' (expected ip:port format)", text);
  return success();
}

Json optional_json(const std::optional<float>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::uint16_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<PeltraConfig> PeltraConfig::from_json(const std::string& path) {
  auto config = load(path);
  if (!config.ok()) HLOG_ERROR(kLogTarget, "{}", config.error().chain());
  return config;
}

Status PeltraConfig::validate() const {
  if (Status s = receiver.validate(); !s.ok()) return s;
  if (Status s = dsp.validate(); !s.ok()) return s;
  if (Status s = elevation_interp.validate(); !s.ok()) return s;
  return validate_socket_address_literal(sdl.target_addr);
}

std::string PeltraConfig::to_json_text() const {
  Json j;
  j["receiver"] = Json{{"multicast",
                        Json{{"bind_addr", receiver.multicast.bind_addr},
                             {"group_addr", receiver.multicast.group_addr},
                             {"interface_addr", receiver.multicast.interface_addr}}},
                       {"batch_size", receiver.batch_size},
                       {"recv_buffer_size", receiver.recv_buffer_size},
                       {"channel_capacity", receiver.channel_capacity},
                       {"use_msg_timestamp", receiver.use_msg_timestamp},
                       {"peaks_per_frame", optional_json(receiver.peaks_per_frame)}};
  j["dsp"] = Json{{"peaks_per_frame", optional_json(dsp.peaks_per_frame)},
                  {"pfa", optional_json(dsp.pfa)},
                  {"iq_mask", dsp.iq_mask},
                  {"vel_corr_file", optional_json(dsp.vel_corr_file)},
                  {"vel_corr_factor", dsp.vel_corr_factor},
                  {"refl_scale_file", optional_json(dsp.refl_scale_file)},
                  {"bandwidth_hz", dsp.bandwidth_hz},
                  {"elevation_fov_deg", dsp.elevation_fov_deg},
                  {"force_positive_range", dsp.force_positive_range},
                  {"discard_first_n_peaks", optional_json(dsp.discard_first_n_peaks)}};
  j["bounds"] = Json{{"range_min", optional_json(bounds.range_min)},
                     {"range_max", optional_json(bounds.range_max)},
                     {"doppler_min", optional_json(bounds.doppler_min)},
                     {"doppler_max", optional_json(bounds.doppler_max)},
                     {"azimuth_deg_min", optional_json(bounds.azimuth_deg_min)},
                     {"azimuth_deg_max", optional_json(bounds.azimuth_deg_max)},
                     {"elevation_deg_min", optional_json(bounds.elevation_deg_min)},
                     {"elevation_deg_max", optional_json(bounds.elevation_deg_max)}};
  j["spatial_filter"] = Json{{"range_threshold", spatial_filter.range_threshold},
                             {"doppler_threshold", spatial_filter.doppler_threshold},
                             {"min_neighbors", spatial_filter.min_neighbors}};
  j["elevation_interp"] = Json{{"range_threshold", elevation_interp.range_threshold},
                               {"doppler_threshold", elevation_interp.doppler_threshold},
                               {"missing_elevations", elevation_interp.missing_elevations}};
  j["mirror"] = Json{{"enabled", mirror.enabled}, {"group_addr", mirror.group_addr}, {"bind_addr", mirror.bind_addr}};
  j["frame_assembler"] = Json{{"filter_invalid_points", frame_assembler.filter_invalid_points}};
  j["eval"] = Json{{"enabled", eval.enabled}, {"report_dir", eval.report_dir}};
  j["sdl"] = Json{{"target_addr", sdl.target_addr}, {"timeout_sec", sdl.timeout_sec},
                  {"max_retries", sdl.max_retries}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace halvex::peltra
