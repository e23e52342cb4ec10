// The rig file's structure, read from its text: the sensors, each with a
// name, its configuration (an inline object, kept as JSON text, or the path
// of a configuration file, as written) and its pose on the vehicle. Free of
// the sensor client and of the async runtime, so that it can be fuzzed on
// its own; rig/rig.h turns the result into a rig of configured sensors.
//
//   {"sensors": [{"name": "front",
//                 "config_file": "front.json",
//                 "pose": {"translation": [1.2, 0, 0.5], "quaternion": [1, 0, 0, 0]}}]}
//
// Every key is required except that a sensor has exactly one of `config`
// and `config_file`; unknown and repeated keys are refused. Errors name the
// sensor (by name, or by index while its name is unknown) and the field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "motion/pose.h"

namespace halvex::rig {

// A rig file is a few kilobytes even with inline configurations; a larger
// text is refused before it is parsed.
inline constexpr std::size_t kMaxRigFileSize = 1u << 20;
// More sensors than any vehicle carries; bounds the work a file can ask for.
inline constexpr std::size_t kMaxRigSensors = 64;
// A quaternion whose norm is further than this from 1 is refused rather
// than normalised: it is a typing mistake, not rounding (four decimals
// already give 1e-4).
inline constexpr double kQuaternionNormTolerance = 1e-3;

struct SensorEntry {
  std::string name;
  std::size_t index = 0;       // position in the file's "sensors" array
  bool inline_config = false;  // `config` (config_json) or `config_file` (config_file)
  std::string config_json;     // the inline object, as JSON text
  std::string config_file;     // as written: relative to the rig file's directory unless absolute
  motion::Pose pose;           // quaternion normalised
};

struct RigFile {
  std::vector<SensorEntry> sensors;
};

// How errors name a sensor: "sensor `front`", or "sensor 2" before its name is known.
std::string sensor_label(std::string_view name, std::size_t index);

// Parses and checks a rig file's text. Fails with the parser's message (line
// and column), or the sensor and field at fault, e.g. "sensor `rear`:
// pose.quaternion: norm 1.2 is not 1 (tolerance 0.001)".
Result<RigFile> parse_rig_file(std::string_view text);

}  // namespace halvex::rig
