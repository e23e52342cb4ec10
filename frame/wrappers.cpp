// Record operations that need no message: version texts, the device
// identifier, point index packing and the frame summary.
#include "frame/wrappers.h"

#include <cstdio>

#include <fmt/format.h>

namespace halvex {

namespace {

// None and Release both fall through to the empty suffix, so a release version reads as plain
// "0.2.2".
std::string_view suffix_text(VersionSuffix suffix) {
  switch (suffix) {
    case VersionSuffix::Dev:
      return "-dev";
    case VersionSuffix::Alpha:
      return "-alpha";
    case VersionSuffix::Beta:
      return "-beta";
    case VersionSuffix::Rc:
      return "-rc";
    case VersionSuffix::Deprecated:
      return "-deprecated";
    case VersionSuffix::Legacy:
      return "-legacy";
    case VersionSuffix::None:
    case VersionSuffix::Release:
      break;
  }
  return "";
}

// Unknown, and any value outside the named kinds, ends the switch and yields "Unknown".
std::string_view kind_name(VersionKind kind) {
  switch (kind) {
    case VersionKind::Proto:
      return "Proto";
    case VersionKind::Api:
      return "API";
    case VersionKind::Firmware:
      return "Firmware";
    case VersionKind::Hdl:
      return "HDL";
    case VersionKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view device_code(DeviceType type) {
  switch (type) {
    case DeviceType::Simulated:
      return "SIM";
    case DeviceType::Ksv:
      return "KSV";
    case DeviceType::Rwn:
      return "RWN";
    case DeviceType::Plt:
      return "PLT";
    case DeviceType::Unknown:
      break;
  }
  return "???";
}

}  // namespace

// Each part is an unsigned byte and prints as a number, with no padding. For example major 1,
// minor 2, patch 3 with suffix Deprecated gives "1.2.3-deprecated".
std::string HalvexVersionWrapper::to_string() const {
  return fmt::format("{}.{}.{}{}", major, minor, patch, suffix_text(suffix));
}

std::string HalvexVersionWrapper::to_verbose_string() const {
  return fmt::format("{} ({})", to_string(), kind_name(kind));
}

// The device number is zero-padded to at least three digits, and wider numbers print in full. For
// example Simulated with number 1 gives "SIM-001".
std::string HalvexHeaderWrapper::device_id() const {
  return fmt::format("{}-{:03}", device_code(device_type), device_number);
}

// Elevation fills the low 12 bits and azimuth the bits above them. For example azimuth 3 and
// elevation 5 give 3 << 12 | 5 = 12293. An out-of-range elevation returns before point_index is
// written.
Status PointDataWrapper::set_point_index_components(std::uint16_t azimuth, std::uint16_t elevation) {
  if (elevation >= 4096) return Error("Elevation must be less than 4096");
  point_index = (static_cast<std::uint32_t>(azimuth) << 12) | elevation;
  return success();
}

// The summary is built in memory, so the write below happens once.
void HalvexFrameWrapper::print_info() const {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Frame {}:\n", header.frame_index);
  fmt::format_to(it, "  Device: {}\n", header.device_id());
  fmt::format_to(it, "  Points: {}\n", points.size());
  // Nanoseconds are zero-padded to nine digits, so 5 s and 42 ns prints as "5.000000042".
  fmt::format_to(it, "  Timestamp: {}.{:09}\n", header.timestamp_seconds, header.timestamp_nanoseconds);
  fmt::format_to(it, "  Proto version: {}\n", header.proto_version.to_verbose_string());
  fmt::format_to(it, "  API version: {}\n", header.api_version.to_verbose_string());
  fmt::format_to(it, "  Firmware version: {}\n", header.firmware_version.to_verbose_string());
  fmt::format_to(it, "  HDL version: {}\n", header.hdl_version.to_verbose_string());
  fmt::format_to(it, "  Sample points:\n");
  // At most the first five points are listed, however many the frame holds.
  for (std::size_t i = 0; i < points.size() && i < 5; ++i) {
    const PointDataWrapper& p = points[i];
    fmt::format_to(it, "    Point {}: {} ({:.3f}, {:.3f}, {:.3f}), SNR: {:.2f}, Radial vel: {:.2f}\n", i,
                   p.nanosecs_since_frame, p.x, p.y, p.z, p.snr_linear, p.radial_vel);
  }
  // One write, flushed, so the summary does not interleave with other
  // buffered output (Python's sys.stdout writes to the same descriptor).
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace halvex
