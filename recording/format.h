// The recording file format: a fixed prefix, a file header, then frame
// records (a fixed header followed by one encoded HalvexFrame message).
//
// All integers are little-endian and the records are packed without padding,
// so every header has an exact byte size and is encoded field by field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "frame/wrappers.h"

namespace halvex::recording {

inline constexpr std::size_t kDataLogPrefixSize = 8;
inline constexpr std::size_t kDataLogHeaderSize = 28;
inline constexpr std::size_t kFrameLogHeaderSize = 26;
// Frame records start right after the prefix and the file header.
inline constexpr std::size_t kDataStart = kDataLogPrefixSize + kDataLogHeaderSize;

inline constexpr std::array<std::uint8_t, 4> kMagic{'H', 'L', 'V', 'X'};

// Versions in a file are one 32-bit word: major, minor, patch in the three
// high bytes; the suffix code in bits 4-7 and the kind in bits 0-3.
std::uint32_t pack_version(const HalvexVersionWrapper& version) noexcept;
HalvexVersionWrapper unpack_version(std::uint32_t packed) noexcept;

struct DataLogPrefix {
  std::array<std::uint8_t, 4> magic = kMagic;
  std::uint32_t file_header_size = static_cast<std::uint32_t>(kDataLogHeaderSize);

  bool has_valid_magic() const noexcept { return magic == kMagic; }

  std::array<std::uint8_t, kDataLogPrefixSize> encode() const noexcept;
  static DataLogPrefix decode(std::span<const std::uint8_t, kDataLogPrefixSize> bytes) noexcept;
  bool operator==(const DataLogPrefix&) const = default;
};

struct DataLogHeader {
  std::int64_t created_seconds = 0;
  std::int32_t created_nanoseconds = 0;
  std::uint32_t api_version = 0;
  std::uint32_t frame_header_size = static_cast<std::uint32_t>(kFrameLogHeaderSize);
  std::uint64_t total_frames = 0;

  // A header stamped with the system clock and this library's API version.
  // Fails when the clock reads earlier than the Unix epoch.
  static Result<DataLogHeader> now();

  std::array<std::uint8_t, kDataLogHeaderSize> encode() const noexcept;
  static DataLogHeader decode(std::span<const std::uint8_t, kDataLogHeaderSize> bytes) noexcept;
  bool operator==(const DataLogHeader&) const = default;
};

struct FrameLogHeader {
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanoseconds = 0;
  std::uint32_t message_version = 0;
  std::uint32_t frame_index_log = 0;
  std::uint32_t data_size = 0;
  std::uint16_t message_type = 0;

  // The record header of `frame`, whose encoded message is `data_size` bytes.
  static FrameLogHeader for_frame(const HalvexHeaderWrapper& frame, std::uint32_t frame_index_log,
                                  std::uint32_t data_size) noexcept;

  // seconds * 10^9 + nanoseconds; wraps instead of overflowing on absurd values.
  std::int64_t timestamp_ns() const noexcept;

  std::array<std::uint8_t, kFrameLogHeaderSize> encode() const noexcept;
  static FrameLogHeader decode(std::span<const std::uint8_t, kFrameLogHeaderSize> bytes) noexcept;
  bool operator==(const FrameLogHeader&) const = default;
};

}  // namespace halvex::recording
