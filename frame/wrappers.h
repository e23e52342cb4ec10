// Plain frame records that mirror the Cap'n Proto structs field for field,
// and their conversion to and from encoded messages.
//
// Every producer of frames fills a HalvexFrameWrapper; every consumer reads
// one. PointDataWrapper has the encoded layout of PointData's first 42 bytes,
// so encoding or decoding a point is a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace capnp {
class MessageBuilder;
}

namespace halvex {

enum class MessageType : std::uint16_t { Unknown = 0, PointGroup = 1, HalvexFrame = 2, Heartbeat = 3 };

enum class DeviceType : std::int8_t { Simulated = -1, Unknown = 0, Ksv = 1, Rwn = 2, Plt = 3 };

enum class VersionKind : std::uint8_t { Unknown = 0, Proto = 1, Api = 2, Firmware = 3, Hdl = 4 };

enum class VersionSuffix : std::uint8_t {
  None = 0,
  Dev = 1,
  Alpha = 2,
  Beta = 3,
  Rc = 4,
  Release = 5,
  Deprecated = 6,
  Legacy = 7
};

// Value of the frame's DropReason enum; 1 (Success) is the only valid point.
using DropReason = std::uint16_t;
inline constexpr DropReason kDropReasonSuccess = 1;
inline constexpr DropReason kDropReasonMax = 21;

struct HalvexVersionWrapper {
  VersionKind kind = VersionKind::Unknown;
  VersionSuffix suffix = VersionSuffix::None;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  std::string to_string() const;          // "0.2.2", "1.2.3-deprecated"
  std::string to_verbose_string() const;  // "0.7.1 (API)"
  bool operator==(const HalvexVersionWrapper&) const = default;
};

inline constexpr HalvexVersionWrapper PROTO_VERSION{VersionKind::Proto, VersionSuffix::Release, 0, 2, 2};
inline constexpr HalvexVersionWrapper API_VERSION{VersionKind::Api, VersionSuffix::Release, 0, 7, 1};

struct HalvexHeaderWrapper {
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanoseconds = 0;
  std::uint32_t frame_index = 0;
  MessageType message_type = MessageType::Unknown;
  std::uint16_t device_number = 0;
  HalvexVersionWrapper proto_version;
  HalvexVersionWrapper api_version;
  HalvexVersionWrapper firmware_version;
  HalvexVersionWrapper hdl_version;
  DeviceType device_type = DeviceType::Unknown;

  // "SIM-001", "PLT-000", "???-12345".
  std::string device_id() const;
  bool operator==(const HalvexHeaderWrapper&) const = default;
};

// Field order and widths are those of the encoded PointData data section.
struct PointDataWrapper {
  std::int32_t nanosecs_since_frame = 0;
  std::uint32_t point_index = 0;
  float x = 0;
  float y = 0;
  float z = 0;
  float radial_vel = 0;
  float snr_linear = 0;
  float calibrated_reflectance = 0;
  float noise_mean_estimate = 0;
  float min_ramp_snr = 0;
  DropReason drop_reason = 0;

  // point_index = azimuth << 12 | elevation; fails with
  // "Elevation must be less than 4096" and leaves the record unchanged.
  Status set_point_index_components(std::uint16_t azimuth, std::uint16_t elevation);
  bool valid() const noexcept { return drop_reason == kDropReasonSuccess; }
  bool operator==(const PointDataWrapper&) const = default;
};
inline constexpr std::size_t kPointDataBytes = 42;
static_assert(offsetof(PointDataWrapper, drop_reason) == 40);

struct HalvexSdlConfigWrapper {
  std::string full_config;
  void set_full_config(std::string text) { full_config = std::move(text); }
  bool operator==(const HalvexSdlConfigWrapper&) const = default;
};

struct HalvexFrameWrapper {
  HalvexSdlConfigWrapper config;
  std::vector<PointDataWrapper> points;
  HalvexHeaderWrapper header;

  // Encodes a whole HalvexFrame message (standard stream framing, unpacked)
  // into `buffer`. Returns the number of bytes written or "Buffer too small".
  Result<std::size_t> serialize_to_buffer(std::span<std::uint8_t> buffer) const;
  // Exact length of the encoded message in bytes (0 if it cannot be built).
  std::size_t serialized_size() const;
  // Encodes into a growable byte vector (recordings, tests); same bytes.
  Status serialize_to_vector(std::vector<std::uint8_t>& out) const;
  // Decodes one framed HalvexFrame from the start of `bytes`, replacing
  // every field. Bytes after the message are ignored.
  Status update_from_buffer(std::span<const std::uint8_t> bytes);

  // Writes the frame summary to standard output.
  void print_info() const;
  bool operator==(const HalvexFrameWrapper&) const = default;
};

struct DataBlockWrapper {
  PointDataWrapper points[8];
};

struct PointGroupWrapper {
  HalvexHeaderWrapper header;
  DataBlockWrapper blocks[4];
  std::uint32_t sequence_number = 0;
  std::uint32_t auxiliary1 = 0;
  std::uint32_t auxiliary2 = 0;

  // Decodes one framed PointGroup from the start of `bytes` within the
  // default reader limits.
  Status update_from_buffer(std::span<const std::uint8_t> bytes);
};

}  // namespace halvex
