// Loading a rig: the file's structure from rig_file.cpp, then each sensor's
// configuration, then the check that no two sensors share an endpoint.
#include "rig/rig.h"

#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "files/file_io.h"
#include "rig/rig_file.h"
#include "udp/address.h"

namespace halvex::rig {

namespace {

// Reads into a buffer of kMaxRigFileSize + 1 bytes; filling that extra byte proves the file is too
// large without reading the rest, and a read of 0 marks the end.
Result<std::string> read_text(const std::string& path) {
  auto reader = files::BufferedFileReader::open(path);
  if (!reader.ok()) return std::move(reader).error();
  std::string text(kMaxRigFileSize + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    auto n = reader->read_up_to(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + size, text.size() - size));
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) break;
    size += *n;
  }
  if (size > kMaxRigFileSize) return Error::format("the file is larger than {} bytes", kMaxRigFileSize);
  text.resize(size);
  return text;
}

// The multicast group and UDP port a sensor's client receives on, as one
// comparable text ("224.0.0.1:5678").
Result<std::string> endpoint(const peltra::PeltraConfig& config) {
  // The port comes from the first address bind_addr resolves to; a group that does not parse as
  // IPv4 is kept as written and so compared as text.
  const MulticastReceiverConfig& multicast = config.receiver.multicast;
  auto bind = udp::resolve_socket_addrs(multicast.bind_addr);
  if (!bind.ok()) return Error(fmt::format("bind_addr \"{}\"", multicast.bind_addr), std::move(bind).error());
  if (bind->empty()) return Error::format("bind_addr \"{}\" gives no address", multicast.bind_addr);
  std::string group = multicast.group_addr;
  if (auto parsed = udp::parse_ipv4(group); parsed.ok()) {
    group = udp::SocketAddress::from_ipv4(*parsed, 0).host();  // one spelling per address
  }
  return fmt::format("{}:{}", group, bind->front().port());
}

// Only the inline branch calls validate here; a relative config_file is joined to base_dir, so
// "lidar.json" with base_dir "rigs" becomes "rigs/lidar.json", and with an empty base_dir it stays
// relative to the working directory.
Result<peltra::PeltraConfig> sensor_config(const SensorEntry& entry, const std::string& base_dir) {
  if (entry.inline_config) {
    auto config = peltra::PeltraConfig::parse_json(entry.config_json);
    if (!config.ok()) return Error("config", std::move(config).error());
    if (Status valid = config->validate(); !valid.ok()) return Error("config", std::move(valid).error());
    return config;
  }
  std::filesystem::path path(entry.config_file);
  if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
  auto config = peltra::PeltraConfig::load_json(path.string());
  if (!config.ok()) return Error("config_file", std::move(config).error());
  return config;
}

}  // namespace

// Sensors are checked in rig order, and the first failure ends loading with that sensor's label in
// front of the cause.
Result<Rig> Rig::from_json(std::string_view text, const std::string& base_dir) {
  auto file = parse_rig_file(text);
  if (!file.ok()) return std::move(file).error();
  Rig rig;
  std::map<std::string, std::string> endpoints;  // endpoint -> the sensor receiving there
  for (SensorEntry& entry : file->sensors) {
    const std::string label = sensor_label(entry.name, entry.index);
    auto config = sensor_config(entry, base_dir);
    if (!config.ok()) return Error(label, std::move(config).error());
    auto where = endpoint(*config);
    if (!where.ok()) return Error(label, std::move(where).error());
    // emplace keeps the first sensor seen on an endpoint; a later sensor finds it and names it in
    // the message.
    if (const auto [it, fresh] = endpoints.emplace(*where, label); !fresh) {
      return Error::format(
          "{}: receives on {} like {}: the two sensors' datagrams would mix (give each its own group or port)", label,
          *where, it->second);
    }
    // entry is moved from because the parsed file is discarded after the loop.
    rig.sensors_.push_back({std::move(entry.name), entry.index, std::move(config).value(), entry.pose});
  }
  return rig;
}

Result<Rig> Rig::load(const std::string& path) {
  auto text = read_text(path);
  if (!text.ok()) return Error(fmt::format("Failed to read rig file: {}", path), std::move(text).error());
  // parent_path of a bare name such as "rig.json" is empty, which leaves relative config_file
  // paths as written.
  const std::string base_dir = std::filesystem::path(path).parent_path().string();
  auto rig = from_json(*text, base_dir);
  if (!rig.ok()) return Error(fmt::format("Invalid rig file: {}", path), std::move(rig).error());
  return rig;
}

std::vector<motion::Pose> Rig::poses() const {
  std::vector<motion::Pose> out;
  out.reserve(sensors_.size());
  for (const RigSensor& s : sensors_) out.push_back(s.pose);
  return out;
}

}  // namespace halvex::rig
