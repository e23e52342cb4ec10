// Parsing of the rig file: nlohmann-json builds the document (refusing
// repeated keys and deep nesting as it goes), then each sensor's fields are
// checked in the order a reader would fix them.
#include "rig/rig_file.h"

#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/excerpt.h"

namespace halvex::rig {

namespace {

using Json = nlohmann::json;

// A rig file nests four levels plus its configurations' own few; deeper
// documents are refused while they are read.
constexpr int kMaxDepth = 32;
// Longest sensor name in bytes that read_sensor accepts.
constexpr std::size_t kMaxNameSize = 256;

// Thrown inside the checks below; turned into the Result's error at the end.
struct Invalid {
  std::string message;
};

// The checks below report through this throw, so the single catch in parse_rig_file turns any of
// them into an error, including those raised from inside the parser callback.
[[noreturn]] void fail(std::string message) { throw Invalid{std::move(message)}; }

// Describes a value for messages; the remaining types fall to the default and are shown by dump,
// as in "the number 3.5".
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return fmt::format("the string \"{}\"", excerpt(value.get_ref<const std::string&>()));
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return fmt::format("the number {}", value.dump());
  }
}

// Refuses keys other than `allowed`; `where` names the object for the message.
void check_keys(const Json& object, std::initializer_list<std::string_view> allowed, const std::string& where) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || item.key() == name;
    if (known) continue;
    std::string expected;
    // Lists the allowed keys for the message, so {"translation", "quaternion"} gives
    // "`translation`, `quaternion`"; only the first unknown key is reported.
    for (std::string_view name : allowed) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
    fail(fmt::format("{}unknown field `{}`, expected {}", where, excerpt(item.key()), expected));
  }
}

// Requires an array of exactly N numbers, each finite after conversion to double; messages name
// the offending index, as in "pose.translation[2]".
template <std::size_t N>
std::array<double, N> numbers(const Json& value, const std::string& where) {
  if (!value.is_array() || value.size() != N) {
    fail(fmt::format("{}: expected an array of {} numbers, found {}{}", where, N, kind_of(value),
                     value.is_array() ? fmt::format(" of length {}", value.size()) : ""));
  }
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const Json& element = value[i];
    if (!element.is_number()) fail(fmt::format("{}[{}]: expected a number, found {}", where, i, kind_of(element)));
    out[i] = element.get<double>();
    if (!std::isfinite(out[i])) fail(fmt::format("{}[{}]: {} is not finite", where, i, element.dump()));
  }
  return out;
}

motion::Pose read_pose(const Json& value, const std::string& label) {
  if (!value.is_object()) fail(fmt::format("{}: pose: expected an object, found {}", label, kind_of(value)));
  check_keys(value, {"translation", "quaternion"}, fmt::format("{}: pose: ", label));
  for (const char* key : {"translation", "quaternion"}) {
    if (!value.contains(key)) fail(fmt::format("{}: pose: missing field `{}`", label, key));
  }
  motion::Pose pose;
  pose.translation = numbers<3>(value["translation"], label + ": pose.translation");
  motion::Quaternion q = numbers<4>(value["quaternion"], label + ": pose.quaternion");
  // The negated comparison also refuses a norm that is NaN or infinite, for example when squared
  // components overflow.
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(std::fabs(norm - 1) <= kQuaternionNormTolerance)) {
    fail(fmt::format("{}: pose.quaternion: norm {:.6g} is not 1 (tolerance {:g}; the order is w, x, y, z)", label, norm,
                     kQuaternionNormTolerance));
  }
  // A norm within tolerance is divided out, so the stored rotation has unit length up to rounding.
  for (double& c : q) c /= norm;
  pose.rotation = q;
  return pose;
}

// names is shared by all sensors of the file, so a repeated name is caught at its second
// occurrence.
SensorEntry read_sensor(const Json& value, std::size_t index, std::unordered_set<std::string>& names) {
  std::string label = sensor_label("", index);
  if (!value.is_object()) fail(fmt::format("{}: expected an object, found {}", label, kind_of(value)));
  SensorEntry entry;
  entry.index = index;
  // The name first, so that every later message can use it.
  const auto name = value.find("name");
  if (name == value.end()) fail(fmt::format("{}: missing field `name`", label));
  if (!name->is_string()) fail(fmt::format("{}: name: expected a string, found {}", label, kind_of(*name)));
  entry.name = name->get<std::string>();
  if (entry.name.empty()) fail(fmt::format("{}: name: must not be empty", label));
  if (entry.name.size() > kMaxNameSize) fail(fmt::format("{}: name: longer than {} bytes", label, kMaxNameSize));
  if (!names.insert(entry.name).second) {
    fail(fmt::format("{}: name: `{}` is already the name of another sensor", label, excerpt(entry.name)));
  }
  label = sensor_label(entry.name, index);

  // Unknown keys are checked only after the name, so their message can already carry it.
  check_keys(value, {"name", "config", "config_file", "pose"}, label + ": ");
  const auto config = value.find("config");
  const auto config_file = value.find("config_file");
  // The two missing-flags are equal exactly when both fields are missing or both are present, and
  // both cases are refused.
  if ((config == value.end()) == (config_file == value.end())) {
    fail(fmt::format("{}: needs exactly one of `config` (an object) and `config_file` (a path), found {}", label,
                     config == value.end() ? "neither" : "both"));
  }
  if (config != value.end()) {
    if (!config->is_object()) fail(fmt::format("{}: config: expected an object, found {}", label, kind_of(*config)));
    entry.inline_config = true;
    // The inline object is kept as JSON text; rig.cpp parses and validates it later.
    entry.config_json = config->dump();
  } else {
    if (!config_file->is_string() || config_file->get_ref<const std::string&>().empty()) {
      fail(fmt::format("{}: config_file: expected a non-empty path, found {}", label, kind_of(*config_file)));
    }
    entry.config_file = config_file->get<std::string>();
  }
  const auto pose = value.find("pose");
  if (pose == value.end()) fail(fmt::format("{}: missing field `pose`", label));
  entry.pose = read_pose(*pose, label);
  return entry;
}

Json parse_document(std::string_view text) {
  // Repeated keys: the default parser would keep the last silently.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Refused during parsing, so a document nested too deep stops at the first container past
        // the limit instead of being built.
        if (depth >= kMaxDepth) fail(fmt::format("nested deeper than {} levels", kMaxDepth));
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // At a key event, parsed holds the key as a string; inserting the same key twice into the
        // innermost set fails.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          fail(fmt::format("duplicate field `{}`", excerpt(parsed.get_ref<const std::string&>())));
        }
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the callback only checks and never filters.
    return true;
  };
  return Json::parse(text.begin(), text.end(), check);
}

}  // namespace

// An entry with no name yet is labelled by position, as "sensor 0"; a named one as "sensor
// `front`", with the name passed through excerpt.
std::string sensor_label(std::string_view name, std::size_t index) {
  if (name.empty()) return fmt::format("sensor {}", index);
  return fmt::format("sensor `{}`", excerpt(name));
}

Result<RigFile> parse_rig_file(std::string_view text) {
  // Size is checked before parsing, the same limit read_text in rig.cpp applies while reading.
  if (text.size() > kMaxRigFileSize) return Error::format("the rig file is larger than {} bytes", kMaxRigFileSize);
  try {
    const Json document = parse_document(text);
    if (!document.is_object()) fail(fmt::format("expected an object with `sensors`, found {}", kind_of(document)));
    check_keys(document, {"sensors"}, "");
    const auto sensors = document.find("sensors");
    if (sensors == document.end()) fail("missing field `sensors`");
    if (!sensors->is_array()) fail(fmt::format("sensors: expected an array, found {}", kind_of(*sensors)));
    if (sensors->empty()) fail("sensors: the rig has no sensors");
    if (sensors->size() > kMaxRigSensors) {
      fail(fmt::format("sensors: {} sensors, at most {} are allowed", sensors->size(), kMaxRigSensors));
    }
    RigFile rig;
    std::unordered_set<std::string> names;
    // Sensors are read in order, so the first invalid one decides the error.
    for (std::size_t i = 0; i < sensors->size(); ++i) rig.sensors.push_back(read_sensor((*sensors)[i], i, names));
    return rig;
  } catch (const Invalid& e) {
    return Error(e.message);
  } catch (const Json::exception& e) {
    // erase removes up to and including the closing "] ", that is end + 2 characters; a message
    // that does not start with '[' is kept whole.
    std::string message = e.what();  // without the "[json.exception.parse_error.101] " tag
    if (!message.empty() && message[0] == '[') {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return Error(excerpt(message, 4 * kExcerptLength));  // the parser quotes what it read
  }
}

}  // namespace halvex::rig
