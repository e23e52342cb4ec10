// RecorderConfig: where a recording goes, how it is split into files, when
// it stops, and how large a frame it can encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "files/limits.h"

namespace halvex::recording {

inline constexpr std::size_t kMinBufferSize = 1 * files::kMiB;
inline constexpr std::size_t kMaxBufferSize = 64 * files::kMiB;

struct RecorderConfig {
  std::filesystem::path output_path;
  bool timestamp_filename = false;
  // Per-file limits: the recording moves on to a new file.
  std::optional<std::uint32_t> frames_per_file;
  std::optional<std::uint64_t> duration_per_file;  // seconds
  std::optional<std::uint64_t> size_per_file;      // bytes
  // Limits on the whole recording: record_frame reports Stop.
  std::optional<std::uint32_t> max_total_frames;
  std::optional<std::uint64_t> max_total_duration;  // seconds
  std::optional<std::uint64_t> max_total_size;      // bytes
  // Size of the encoding buffer, i.e. the largest frame that can be recorded.
  std::size_t buffer_size = 4 * files::kMiB;

  // Checks every rule and reports all violations in one error (also logged).
  Status validate() const;
  // Multi-line text form used in logs.
  std::string to_string() const;
  bool has_per_file_limit() const noexcept {
    return frames_per_file.has_value() || duration_per_file.has_value() || size_per_file.has_value();
  }
};

}  // namespace halvex::recording
