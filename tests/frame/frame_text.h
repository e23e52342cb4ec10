// Text form of frame records in Cap'n Proto's text format, for feeding the
// capnp tool. Struct fields are written in the order the library builds
// them, which fixes the layout the tool produces.
#pragma once

#include <string>

#include <fmt/format.h>

#include "frame/wrappers.h"

namespace halvex::test {

// Each entry's position is the numeric drop reason value, because point_text indexes this array
// with p.drop_reason directly. For example, value 1 writes "success". The 22 entries cover values
// 0 to 21, and inserting or removing an entry shifts the name written for every later value.
inline constexpr const char* kDropReasonNames[] = {"unknown",
                                                   "success",
                                                   "invalidMeasurement",
                                                   "reason3",
                                                   "invalidPeakZeroNme",
                                                   "reason5",
                                                   "reason6",
                                                   "reason7",
                                                   "reason8",
                                                   "invalidInterpolation",
                                                   "reason10",
                                                   "reason11",
                                                   "azimuthBoundsExceeded",
                                                   "elevationBoundsExceeded",
                                                   "invalidPeakSnrThreshold",
                                                   "reason15",
                                                   "spatialOutlierRejection",
                                                   "reason17",
                                                   "reason18",
                                                   "reason19",
                                                   "timestampMismatch",
                                                   "otherReason"};

// This array is indexed by static_cast<int>(message_type) in header_text, so its order must follow
// the numeric values of the message types.
inline constexpr const char* kMessageTypeNames[] = {"unknown", "pointGroup", "halvexFrame", "heartbeat"};

// The float is widened to double, which is exact, and then printed with 17 significant digits,
// enough for the text to parse back to the same bits. For example, 0.1f prints as
// 0.10000000149011612 rather than 0.1.
inline std::string float_text(float value) { return fmt::format("{:.17g}", static_cast<double>(value)); }

inline std::string version_text(const HalvexVersionWrapper& v) {
  // kindAndSuffix puts the kind above the suffix as kind * 16 + suffix. For example, kind 2 and
  // suffix 5 give 37. The two parts stay separable only while the suffix is below 16.
  return fmt::format("(major = {}, minor = {}, patch = {}, kindAndSuffix = {})", v.major, v.minor, v.patch,
                     static_cast<unsigned>(v.kind) * 16 + static_cast<unsigned>(v.suffix));
}

inline std::string header_text(const HalvexHeaderWrapper& h) {
  // The message type is written as an enumerant name, but the device type is written as a plain
  // integer. The timestamp is a nested struct of seconds and nanoseconds, and each of the four
  // versions goes through version_text.
  return fmt::format(
      "(messageType = {}, deviceType = {}, frameIndex = {}, deviceNumber = {}, "
      "timestamp = (seconds = {}, nanoseconds = {}), protoVersion = {}, apiVersion = {}, "
      "firmwareVersion = {}, hdlVersion = {})",
      kMessageTypeNames[static_cast<int>(h.message_type)], static_cast<int>(h.device_type), h.frame_index,
      h.device_number, h.timestamp_seconds, h.timestamp_nanoseconds, version_text(h.proto_version),
      version_text(h.api_version), version_text(h.firmware_version), version_text(h.hdl_version));
}

inline std::string point_text(const PointDataWrapper& p) {
  // Every float field goes through float_text so the encoded bits match. The drop reason is
  // written as its name from kDropReasonNames.
  return fmt::format(
      "(nanosecsSinceFrame = {}, pointIndex = {}, x = {}, y = {}, z = {}, radialVel = {}, snrLinear = {}, "
      "calibratedReflectance = {}, noiseMeanEstimate = {}, minRampSnr = {}, dropReason = {})",
      p.nanosecs_since_frame, p.point_index, float_text(p.x), float_text(p.y), float_text(p.z),
      float_text(p.radial_vel), float_text(p.snr_linear), float_text(p.calibrated_reflectance),
      float_text(p.noise_mean_estimate), float_text(p.min_ramp_snr), kDropReasonNames[p.drop_reason]);
}

// Cap'n Proto text literal of a string (escapes quotes, backslashes and
// non-printable bytes).
inline std::string string_literal(const std::string& s) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes 0x80 and up compare as large values, so UTF-8 sequences
  // reach the last branch and are copied unchanged.
  for (unsigned char c : s) {
    // A quote or backslash gets a preceding backslash, so it cannot end the literal early or start
    // an escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control bytes and DEL become two-digit hex escapes. For example, a newline (0x0a) is
      // written as \x0a.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string frame_text(const HalvexFrameWrapper& frame) {
  // The config struct and its text are written even when the text is empty, so the tool always
  // builds them.
  std::string text = "(header = " + header_text(frame.header) +
                     ", config = (fullConfig = " + string_literal(frame.config.full_config) + ")";
  // When there are no points, the points field is left out entirely, so the tool leaves that
  // pointer null instead of encoding a zero-length list.
  if (!frame.points.empty()) {
    text += ", points = [";
    for (std::size_t i = 0; i < frame.points.size(); ++i) {
      // A separator goes before every element except the first.
      if (i) text += ", ";
      text += point_text(frame.points[i]);
    }
    text += "]";
  }
  return text + ")";
}

}  // namespace halvex::test
