// PeltraConfig: JSON loading (record readers in declaration order),
// validation and the JSON rendering used in log lines.
#include "peltra/client/peltra_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <fmt/ranges.h>

#include "core/excerpt.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "log/log.h"
#include "peltra/client/json_reader.h"
#include "udp/address.h"


namespace halvex::json_config {

// The shape of every record of the file, in declaration order. The field
// lists here are the only ones: the readers below check keys against them.
namespace shapes {

Shape record(std::string_view name, std::vector<Shape::Field> fields) {
  Shape s;
  s.kind = Shape::Kind::Record;
  s.record_name = name;
  s.fields = std::move(fields);
  return s;
}

Shape array(std::size_t max_elements, std::string_view expected_length) {
  Shape s;
  s.kind = Shape::Kind::Array;
  s.max_elements = max_elements;
  s.element = &Shape::value();
  s.expected_length = expected_length;
  return s;
}

const Shape* value() { return &Shape::value(); }

const Shape& multicast() {
  static const Shape s = record("MulticastReceiverConfig",
                                {{"bind_addr", value()}, {"group_addr", value()}, {"interface_addr", value()}});
  return s;
}

const Shape& receiver() {
  static const Shape s =
      record("ReceiverConfig", {{"multicast", &multicast()},
                                {"batch_size", value()},
                                {"recv_buffer_size", value()},
                                {"channel_capacity", value()},
                                {"use_msg_timestamp", value()},
                                {"peaks_per_frame", value()}});
  return s;
}

const Shape& iq_mask() {
  static const Shape s = array(8, "an array of length 8");
  return s;
}

const Shape& dsp() {
  static const Shape s = record("DspConfig", {{"peaks_per_frame", value()},
                                              {"pfa", value()},
                                              {"iq_mask", &iq_mask()},
                                              {"vel_corr_file", value()},
                                              {"vel_corr_factor", value()},
                                              {"refl_scale_file", value()},
                                              {"bandwidth_hz", value()},
                                              {"elevation_fov_deg", value()},
                                              {"force_positive_range", value()},
                                              {"discard_first_n_peaks", value()}});
  return s;
}

const Shape& bounds() {
  static const Shape s = record("BoundsConfig", {{"range_min", value()},
                                                 {"range_max", value()},
                                                 {"doppler_min", value()},
                                                 {"doppler_max", value()},
                                                 {"azimuth_deg_min", value()},
                                                 {"azimuth_deg_max", value()},
                                                 {"elevation_deg_min", value()},
                                                 {"elevation_deg_max", value()}});
  return s;
}

const Shape& spatial_filter() {
  static const Shape s = record("SpatialOutlierConfig",
                                {{"range_threshold", value()}, {"doppler_threshold", value()}, {"min_neighbors", value()}});
  return s;
}

const Shape& missing_elevations() {
  static const Shape s =
      array(halvex::peltra::kMaxMissingElevations,
            "at most 128 elevation indices");
  return s;
}

const Shape& elevation_interp() {
  static const Shape s = record("ElevationInterpConfig", {{"range_threshold", value()},
                                                          {"doppler_threshold", value()},
                                                          {"missing_elevations", &missing_elevations()}});
  return s;
}

const Shape& mirror() {
  static const Shape s =
      record("MirrorConfig", {{"enabled", value()}, {"group_addr", value()}, {"bind_addr", value()}});
  return s;
}

const Shape& frame_assembler() {
  static const Shape s = record("FrameAssemblerConfig", {{"filter_invalid_points", value()}});
  return s;
}

const Shape& eval() {
  static const Shape s = record("EvalConfig", {{"enabled", value()}, {"report_dir", value()}});
  return s;
}

const Shape& sdl() {
  static const Shape s =
      record("SdlConfig", {{"target_addr", value()}, {"timeout_sec", value()}, {"max_retries", value()}});
  return s;
}

const Shape& peltra() {
  static const Shape s = record("PeltraConfig", {{"receiver", &receiver()},
                                                 {"dsp", &dsp()},
                                                 {"bounds", &bounds()},
                                                 {"spatial_filter", &spatial_filter()},
                                                 {"elevation_interp", &elevation_interp()},
                                                 {"mirror", &mirror()},
                                                 {"frame_assembler", &frame_assembler()},
                                                 {"eval", &eval()},
                                                 {"sdl", &sdl()}});
  return s;
}

}  // namespace shapes
}  // namespace halvex::json_config

namespace halvex {

// MulticastReceiverConfig lives in namespace halvex; its reader must be
// found there by argument-dependent lookup.
void read_record(const json_config::Document& doc, const json_config::Json& value, const std::string& path,
                 MulticastReceiverConfig& c) {
  json_config::RecordReader r(doc, value, path, json_config::shapes::multicast());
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
  RecordReader r(doc, value, path, json_config::shapes::receiver());
  r.field("multicast", c.multicast);
  r.field("batch_size", c.batch_size);
  r.field("recv_buffer_size", c.recv_buffer_size);
  r.field("channel_capacity", c.channel_capacity);
  r.field("use_msg_timestamp", c.use_msg_timestamp);
  r.field("peaks_per_frame", c.peaks_per_frame);
}

void read_record(const Document& doc, const Json& value, const std::string& path, DspConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::dsp());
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
  RecordReader r(doc, value, path, json_config::shapes::bounds());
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
  RecordReader r(doc, value, path, json_config::shapes::spatial_filter());
  r.field("range_threshold", c.range_threshold);
  r.field("doppler_threshold", c.doppler_threshold);
  r.field("min_neighbors", c.min_neighbors);
}

void read_record(const Document& doc, const Json& value, const std::string& path, ElevationInterpConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::elevation_interp());
  r.field("range_threshold", c.range_threshold);
  r.field("doppler_threshold", c.doppler_threshold);
  r.field("missing_elevations", c.missing_elevations);
}

void read_record(const Document& doc, const Json& value, const std::string& path, MirrorConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::mirror());
  r.field("enabled", c.enabled);
  r.field("group_addr", c.group_addr);
  r.field("bind_addr", c.bind_addr);
}

void read_record(const Document& doc, const Json& value, const std::string& path, FrameAssemblerConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::frame_assembler());
  r.field("filter_invalid_points", c.filter_invalid_points);
}

void read_record(const Document& doc, const Json& value, const std::string& path, EvalConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::eval());
  r.field("enabled", c.enabled);
  r.field("report_dir", c.report_dir);
}

void read_record(const Document& doc, const Json& value, const std::string& path, SdlConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::sdl());
  r.field("target_addr", c.target_addr);
  r.field("timeout_sec", c.timeout_sec);
  r.field("max_retries", c.max_retries);
}

void read_record(const Document& doc, const Json& value, const std::string& path, PeltraConfig& c) {
  RecordReader r(doc, value, path, json_config::shapes::peltra());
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
    const Document doc = Document::parse(text, json_config::shapes::peltra());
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

// The largest configuration is a few kilobytes even with long paths and
// generous indentation; a larger file is refused rather than read, so that
// reading one costs at most a few times this much memory.
constexpr std::size_t kMaxConfigFileSize = 1u << 20;

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) {
      return Error(fmt::format("file is larger than {} bytes", kMaxConfigFileSize));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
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
    return Error::format("invalid fpga.target_addr: '{}' (expected ip:port format)", excerpt(text));
  return success();
}

// One value as JSON text. A scalar document holds no container, so it is
// destroyed without allocating.
std::string json_text(const std::string& v) { return Json(v).dump(-1, ' ', false, Json::error_handler_t::replace); }
template <typename T>
std::string json_text(const T& v) {
  return Json(v).dump();
}
template <typename T>
std::string json_text(const std::optional<T>& v) {
  return v ? json_text(*v) : std::string("null");
}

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
  // Written piece by piece: a document of nested objects would need memory
  // to be destroyed (see json_config::dismantle), and this runs when a client
  // is created, where running out of memory must be an error, not the end.
  auto field = [](std::string_view name, const std::string& value) { return fmt::format("\"{}\":{}", name, value); };
  auto record = [](std::initializer_list<std::string> fields) { return fmt::format("{{{}}}", fmt::join(fields, ",")); };
  const std::string receiver_text = record({
      field("multicast", record({field("bind_addr", json_text(receiver.multicast.bind_addr)),
                                 field("group_addr", json_text(receiver.multicast.group_addr)),
                                 field("interface_addr", json_text(receiver.multicast.interface_addr))})),
      field("batch_size", json_text(receiver.batch_size)),
      field("recv_buffer_size", json_text(receiver.recv_buffer_size)),
      field("channel_capacity", json_text(receiver.channel_capacity)),
      field("use_msg_timestamp", json_text(receiver.use_msg_timestamp)),
      field("peaks_per_frame", json_text(receiver.peaks_per_frame)),
  });
  const std::string dsp_text = record({
      field("peaks_per_frame", json_text(dsp.peaks_per_frame)),
      field("pfa", json_text(dsp.pfa)),
      field("iq_mask", fmt::format("[{}]", fmt::join(dsp.iq_mask, ","))),
      field("vel_corr_file", json_text(dsp.vel_corr_file)),
      field("vel_corr_factor", json_text(dsp.vel_corr_factor)),
      field("refl_scale_file", json_text(dsp.refl_scale_file)),
      field("bandwidth_hz", json_text(dsp.bandwidth_hz)),
      field("elevation_fov_deg", json_text(dsp.elevation_fov_deg)),
      field("force_positive_range", json_text(dsp.force_positive_range)),
      field("discard_first_n_peaks", json_text(dsp.discard_first_n_peaks)),
  });
  const std::string bounds_text = record({
      field("range_min", json_text(bounds.range_min)),
      field("range_max", json_text(bounds.range_max)),
      field("doppler_min", json_text(bounds.doppler_min)),
      field("doppler_max", json_text(bounds.doppler_max)),
      field("azimuth_deg_min", json_text(bounds.azimuth_deg_min)),
      field("azimuth_deg_max", json_text(bounds.azimuth_deg_max)),
      field("elevation_deg_min", json_text(bounds.elevation_deg_min)),
      field("elevation_deg_max", json_text(bounds.elevation_deg_max)),
  });
  return record({
      field("receiver", receiver_text),
      field("dsp", dsp_text),
      field("bounds", bounds_text),
      field("spatial_filter", record({field("range_threshold", json_text(spatial_filter.range_threshold)),
                                      field("doppler_threshold", json_text(spatial_filter.doppler_threshold)),
                                      field("min_neighbors", json_text(spatial_filter.min_neighbors))})),
      field("elevation_interp",
            record({field("range_threshold", json_text(elevation_interp.range_threshold)),
                    field("doppler_threshold", json_text(elevation_interp.doppler_threshold)),
                    field("missing_elevations",
                          fmt::format("[{}]", fmt::join(elevation_interp.missing_elevations, ",")))})),
      field("mirror", record({field("enabled", json_text(mirror.enabled)),
                              field("group_addr", json_text(mirror.group_addr)),
                              field("bind_addr", json_text(mirror.bind_addr))})),
      field("frame_assembler", record({field("filter_invalid_points", json_text(frame_assembler.filter_invalid_points))})),
      field("eval", record({field("enabled", json_text(eval.enabled)), field("report_dir", json_text(eval.report_dir))})),
      field("sdl", record({field("target_addr", json_text(sdl.target_addr)),
                           field("timeout_sec", json_text(sdl.timeout_sec)),
                           field("max_retries", json_text(sdl.max_retries))})),
  });
}

}  // namespace halvex::peltra
