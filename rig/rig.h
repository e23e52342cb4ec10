// A rig: the sensors one vehicle carries, each with its name, its client
// configuration and its pose (the transform from the sensor's axes into the
// vehicle's), loaded from a rig file (rig/rig_file.h gives the format).
//
// Loading reads each configuration (inline or from its file, a relative
// path taken from the rig file's directory), validates it as a client would,
// and refuses two sensors that would receive on the same multicast group and
// port: their datagrams would reach both clients and mix silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "motion/pose.h"
#include "peltra/client/peltra_config.h"

namespace halvex::rig {

struct RigSensor {
  std::string name;
  std::size_t index = 0;  // position in the rig
  peltra::PeltraConfig config;
  motion::Pose pose;  // sensor axes -> vehicle axes
};

class Rig {
 public:
  // Reads a rig file. Errors carry the cause chain: the file, the sensor
  // and field, and a configuration's own error below them.
  static Result<Rig> load(const std::string& path);
  // Parses rig text; `base_dir` resolves relative `config_file` paths.
  static Result<Rig> from_json(std::string_view text, const std::string& base_dir);

  const std::vector<RigSensor>& sensors() const noexcept { return sensors_; }
  std::size_t size() const noexcept { return sensors_.size(); }
  // The sensors' poses, in rig order.
  std::vector<motion::Pose> poses() const;

 private:
  std::vector<RigSensor> sensors_;
};

}  // namespace halvex::rig
