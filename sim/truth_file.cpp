// Ground truth to JSON lines (nlohmann-json), through the recorder's
// buffered writer.
#include "sim/truth_file.h"

#include <cmath>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files/file_io.h"

namespace halvex::sim {

namespace {

using nlohmann::json;

// Values are rounded to what the frames can tell apart (float32 points):
// shorter lines, and the same text on every machine.
// `scale` is a power of ten: dividing by it gives the double nearest the decimal.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

json vector_json(const Vec3& v, double scale) {
  return json::array({rounded(v.x, scale), rounded(v.y, scale), rounded(v.z, scale)});
}

// Scales for rounded(): 1e5 keeps five decimals, so 1.2345678 m becomes 1.23457; the 1e6 scale
// also serves acceleration, yaw, yaw rates and rotation entries.
constexpr double kMetre = 1e5;     // 10 µm
constexpr double kVelocity = 1e6;  // 1 µm/s

}  // namespace

// nlohmann::json objects keep their keys sorted, so the order of the assignments below does not
// set the order in the text; section, sensor, the rig fields and points appear only when their
// conditions hold, while hits, moving and objects are always written.
std::string truth_json_line(const FrameTruth& truth, bool with_points) {
  json line;
  line["frame_count"] = truth.frame_count;
  line["time_ns"] = truth.time_ns;
  line["reference_time_ns"] = truth.reference_time_ns;
  const SensorPose& sensor = truth.sensor;
  line["velocity"] = vector_json(sensor.velocity, kVelocity);
  line["acceleration"] = vector_json(sensor.acceleration, kVelocity);
  line["yaw_rate"] = rounded(sensor.yaw_rate, kVelocity);
  // The norm of the unrounded velocity, rounded afterwards, so it can differ in the last digit
  // from the norm of the written components.
  line["speed"] = rounded(norm(sensor.velocity), kVelocity);
  line["position"] = vector_json(sensor.position, kMetre);
  line["yaw"] = rounded(sensor.yaw, kVelocity);
  if (!truth.section.empty()) line["section"] = truth.section;
  // An identity mount with no clock offset leaves mount, vehicle and clock_offset_ns out of the
  // line.
  if (!truth.mount.identity() || truth.clock_offset_ns != 0) {
    // A sensor of a rig: where it sits and the vehicle that carries it.
    json rotation = json::array();
    // The rows of the 3x3 matrix in order, each written as a three-element array.
    for (const auto& row : truth.mount.rotation.m) {
      rotation.push_back({rounded(row[0], kVelocity), rounded(row[1], kVelocity), rounded(row[2], kVelocity)});
    }
    line["clock_offset_ns"] = truth.clock_offset_ns;
    line["mount"] = {{"translation", vector_json(truth.mount.translation, kMetre)}, {"rotation", std::move(rotation)}};
    line["vehicle"] = {{"position", vector_json(truth.vehicle.position, kMetre)},
                       {"yaw", rounded(truth.vehicle.yaw, kVelocity)},
                       {"velocity", vector_json(truth.vehicle.velocity, kVelocity)},
                       {"yaw_rate", rounded(truth.vehicle.yaw_rate, kVelocity)}};
  }
  if (!truth.sensor_name.empty()) line["sensor"] = truth.sensor_name;
  std::size_t hits = 0, moving = 0;
  std::map<int, std::size_t> points_of;
  // Keyed by object id, so objects come out in ascending id order; each moving ray overwrites the
  // velocity, so an object's last ray sets it.
  std::map<int, Vec3> velocity_of;
  json index = json::array(), is_moving = json::array(), object = json::array(), noise = json::array(),
       radial = json::array(), own = json::array(), position = json::array();
  for (const RayTruth& ray : truth.rays) {
    if (!ray.hit) continue;
    ++hits;
    if (ray.moving) {
      ++moving;
      ++points_of[ray.object];
      velocity_of[ray.object] = truth.sensor.to_sensor_direction(ray.world_velocity);
    }
    // Counting happens before this point, so hits, moving and objects are the same whether points
    // are on or off.
    if (!with_points) continue;
    index.push_back(ray.point_index);
    is_moving.push_back(ray.moving ? 1 : 0);  // 0 and 1: a third of the length of false and true
    object.push_back(ray.object);
    noise.push_back(ray.noise ? 1 : 0);
    radial.push_back(rounded(ray.radial_velocity, kVelocity));
    own.push_back(rounded(ray.object_radial_velocity, kVelocity));
    position.push_back(vector_json(ray.reference_position, kMetre));
  }
  line["hits"] = hits;
  line["moving"] = moving;
  json objects = json::array();
  // Only moving objects have entries, and points counts how many of their rays hit.
  for (const auto& [id, n] : points_of) {
    objects.push_back({{"id", id}, {"velocity", vector_json(velocity_of[id], kVelocity)}, {"points", n}});
  }
  line["objects"] = std::move(objects);
  if (with_points) {
    line["points"] = {{"point_index", std::move(index)},
                      {"moving", std::move(is_moving)},
                      {"object", std::move(object)},
                      {"noise", std::move(noise)},
                      {"radial_velocity", std::move(radial)},
                      {"object_radial_velocity", std::move(own)},
                      {"reference_position", std::move(position)}};
  }
  // dump() with no indent writes everything on one line and escapes newlines inside strings, which
  // keeps one frame per line.
  return line.dump();
}

// The partial path is always the final path with .part appended.
TruthFile::TruthFile(std::filesystem::path path, std::unique_ptr<files::BufferedFileWriter> writer, bool with_points)
    : path_(std::move(path)),
      partial_(path_.string() + ".part"),
      writer_(std::move(writer)),
      with_points_(with_points) {}

TruthFile::TruthFile(TruthFile&&) noexcept = default;

// This file's own unfinished output is removed first; the move leaves other's writer empty, so
// other's destructor removes nothing.
TruthFile& TruthFile::operator=(TruthFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    partial_ = std::move(other.partial_);
    writer_ = std::move(other.writer_);
    with_points_ = other.with_points_;
    frames_ = other.frames_;
  }
  return *this;
}

// Uncommitted output is removed; after commit() or a move, writer_ is empty and nothing is
// touched.
TruthFile::~TruthFile() { discard(); }

void TruthFile::discard() noexcept {
  if (!writer_) return;
  writer_->abandon();
  writer_.reset();
  std::error_code ignored;
  // Removal errors are ignored, since the function is noexcept.
  std::filesystem::remove(partial_, ignored);
}

Result<TruthFile> TruthFile::create(const std::filesystem::path& path, bool with_points) {
  const std::filesystem::path partial = path.string() + ".part";
  // Only the .part file is opened, so nothing appears under the final name until commit() renames
  // it.
  Result<files::BufferedFileWriter> writer = files::BufferedFileWriter::create_new(partial);
  if (!writer.ok()) {
    return std::move(writer).error().context(fmt::format("cannot write the ground truth to \"{}\"", partial.string()));
  }
  return TruthFile(path, std::make_unique<files::BufferedFileWriter>(std::move(writer).value()), with_points);
}

Status TruthFile::write(const FrameTruth& truth) {
  // After commit() writer_ is empty, so further writes fail instead of touching a finished file.
  if (!writer_) return Error("the ground truth file is closed");
  std::string line = truth_json_line(truth, with_points_);
  line += '\n';
  Status written = writer_->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written.ok()) {
    return std::move(written).error().context(fmt::format("cannot write to \"{}\"", partial_.string()));
  }
  // Counts only the lines whose write succeeded.
  ++frames_;
  return success();
}

Status TruthFile::commit() {
  if (!writer_) return Error("the ground truth file is closed");
  Status closed = writer_->close();
  // Reset whatever close returned, so any later write, commit or destructor sees the file as
  // closed.
  writer_.reset();
  std::error_code error;
  // The rename happens only after a good close; a close error is reported ahead of any rename
  // error, and in either case the .part file is removed.
  if (closed.ok()) std::filesystem::rename(partial_, path_, error);
  if (!closed.ok() || error) {
    std::error_code ignored;
    std::filesystem::remove(partial_, ignored);
    if (!closed.ok())
      return std::move(closed).error().context(fmt::format("cannot write to \"{}\"", partial_.string()));
    return Error(fmt::format("cannot rename \"{}\" to \"{}\": {}", partial_.string(), path_.string(), error.message()));
  }
  return success();
}

}  // namespace halvex::sim
