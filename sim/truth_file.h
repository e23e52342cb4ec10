// The ground truth of a simulated drive as a file of JSON lines, one object
// per frame, for tools and scripts that score estimates from the frames
// they receive. A line holds (vectors as [x, y, z]):
//
//   frame_count, time_ns         the sensor's frame counter (a live frame's index)
//                                and the sensor's time of the frame's first ramp,
//                                ns since the epoch (the frame's header time when
//                                the client uses the sensor's timestamps, and in
//                                SimulatedDrive)
//   reference_time_ns            the time the positions below refer to (= time_ns)
//   velocity, acceleration,      the sensor's at time_ns, its own axes
//   yaw_rate, speed              (m/s, m/s², rad/s, m/s)
//   position, yaw                where the drive has taken it, world axes
//   section (on a route only)    the part of the route: "street", "turn", "tunnel"
//   sensor (a rig's only)        the sensor's name in the rig
//   clock_offset_ns, mount,      a mounted sensor's (or one whose clock is off):
//   vehicle                      its clock minus true time (every time here is on
//                                its clock), {"translation", "rotation" (3x3, the
//                                sensor's axes in the vehicle's)}, and the vehicle's
//                                {"position", "yaw", "velocity" (its axes, at its
//                                origin), "yaw_rate"}; velocity, acceleration,
//                                position and yaw above are the sensor's own (yaw:
//                                the vehicle's, the mount turns the sensor further)
//   hits, moving                 rays that gave a point; those on moving objects
//   objects                      per moving object hit: {"id", "velocity"
//                                (over ground, sensor axes at time_ns), "points"}
//   points (only with points on) per ray that gave a point, columns of equal
//                                length: point_index (as in the frame), moving
//                                (0 or 1), object (-1: static world), noise (0 or
//                                1: a false detection), radial_velocity (without noise),
//                                object_radial_velocity (the object's own part
//                                of it), reference_position (sensor axes at
//                                reference_time_ns; movers moved on)
//
// The file is written as <path>.part and renamed to <path> when complete.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "sim/ground_truth.h"

namespace halvex::files {
class BufferedFileWriter;
}

namespace halvex::sim {

// One frame's line, without the newline.
std::string truth_json_line(const FrameTruth& truth, bool with_points);

class TruthFile {
 public:
  // Creates <path>.part; fails if it exists or cannot be made (the error
  // names the path).
  static Result<TruthFile> create(const std::filesystem::path& path, bool with_points);

  TruthFile(TruthFile&&) noexcept;
  TruthFile& operator=(TruthFile&&) noexcept;
  // Without commit(): the partial file is removed.
  ~TruthFile();

  Status write(const FrameTruth& truth);
  // Closes the file and gives it its final name.
  Status commit();

  std::uint64_t frames_written() const noexcept { return frames_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  TruthFile(std::filesystem::path path, std::unique_ptr<files::BufferedFileWriter> writer, bool with_points);
  void discard() noexcept;

  std::filesystem::path path_;
  std::filesystem::path partial_;
  std::unique_ptr<files::BufferedFileWriter> writer_;
  bool with_points_ = false;
  std::uint64_t frames_ = 0;
};

}  // namespace halvex::sim
