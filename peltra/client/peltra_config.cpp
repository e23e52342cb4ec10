// PeltraConfig: JSON loading (every record read through its field list),
// validation and the JSON rendering used in log lines.
#include "peltra/client/peltra_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <fmt/ranges.h>

#include "core/excerpt.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "log/log.h"
#include "peltra/client/config_fields.h"
#include "peltra/client/json_reader.h"
#include "udp/address.h"

namespace halvex::json_config {

using peltra::config_fields::ConfigRecord;
using peltra::config_fields::Fields;
using peltra::config_fields::for_each_field;

namespace {

Shape array(std::size_t max_elements, std::string_view expected_length) {
  Shape s;
  s.kind = Shape::Kind::Array;
  s.max_elements = max_elements;
  s.element = &Shape::value();
  s.expected_length = expected_length;
  return s;
}

}  // namespace

// The shape of a value of type T in the file: a record's comes from its
// field list, the two arrays carry their length limits.
template <typename T>
const Shape& shape_of() {
  if constexpr (ConfigRecord<T>) {
    static const Shape s = [] {
      Shape record;
      record.kind = Shape::Kind::Record;
      record.record_name = Fields<T>::name;
      for_each_field<T>([&](const auto& f) {
        using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
        record.fields.push_back({f.name, &shape_of<Member>()});
      });
      return record;
    }();
    return s;
  } else if constexpr (std::is_same_v<T, std::array<bool, 8>>) {
    static const Shape s = array(8, "an array of length 8");
    return s;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    static const Shape s = array(peltra::kMaxMissingElevations, "at most 128 elevation indices");
    return s;
  } else {
    return Shape::value();
  }
}

// Every record is read field by field from its list; found by
// argument-dependent lookup through the Document argument.
template <ConfigRecord T>
void read_record(const Document& doc, const Json& value, const std::string& path, T& record) {
  RecordReader r(doc, value, path, shape_of<T>());
  for_each_field<T>([&](const auto& f) { r.field(f.name, record.*(f.member)); });
}

}  // namespace halvex::json_config

namespace halvex::peltra {

namespace {

constexpr const char* kLogTarget = "peltra_client::peltra_config";

}  // namespace

using json_config::Document;
using json_config::Json;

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
    const Document doc = Document::parse(text, json_config::shape_of<PeltraConfig>());
    PeltraConfig config;
    json_config::read_record(doc, doc.root(), "", config);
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

// One value as JSON text, written piece by piece: a document of nested
// objects would need memory to be destroyed (see json_config::dismantle),
// and this runs when a client is created, where running out of memory must
// be an error, not the end. A scalar document holds no container, so it is
// destroyed without allocating.
std::string json_text(const std::string& v) { return Json(v).dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string json_text(const std::array<bool, 8>& v) { return fmt::format("[{}]", fmt::join(v, ",")); }
std::string json_text(const std::vector<std::uint8_t>& v) { return fmt::format("[{}]", fmt::join(v, ",")); }
template <typename T>
std::string json_text(const T& v) {
  return Json(v).dump();
}
template <typename T>
std::string json_text(const std::optional<T>& v);
template <config_fields::ConfigRecord T>
std::string json_text(const T& record);

template <typename T>
std::string json_text(const std::optional<T>& v) {
  return v ? json_text(*v) : std::string("null");
}

// A record as one JSON object, keys in the order of its field list.
template <config_fields::ConfigRecord T>
std::string json_text(const T& record) {
  std::vector<std::string> fields;
  config_fields::for_each_field<T>(
      [&](const auto& f) { fields.push_back(fmt::format("\"{}\":{}", f.name, json_text(record.*(f.member)))); });
  return fmt::format("{{{}}}", fmt::join(fields, ","));
}

}  // namespace

Result<PeltraConfig> PeltraConfig::load_json(const std::string& path) { return load(path); }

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

std::string PeltraConfig::to_json_text() const { return json_text(*this); }

}  // namespace halvex::peltra
