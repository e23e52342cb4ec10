// Validation and text form of RecorderConfig.
#include "recording/recorder_config.h"

#include <vector>

#include "core/utf8.h"
#include "log/log.h"

namespace halvex::recording {

namespace {

constexpr std::string_view kLogTarget = "halvex_recorder::config";

// Prints "unlimited" for an unset limit, otherwise the value through format, or as a plain number
// when format is null, as for frame counts.
template <typename T>
std::string limit_text(const std::optional<T>& value, std::string (*format)(std::uint64_t)) {
  if (!value) return "unlimited";
  return format ? format(*value) : fmt::format("{}", *value);
}

}  // namespace

std::string RecorderConfig::to_string() const {
  // Doubled braces print literal braces around the block.
  return fmt::format(
      "RecorderConfig {{\n"
      "  Output: {} {}\n"
      "  Per-file limits:\n"
      "    Frames: {}\n"
      "    Duration: {}\n"
      "    Size: {}\n"
      "  Total limits:\n"
      "    Frames: {}\n"
      "    Duration: {}\n"
      "    Size: {}\n"
      "  Buffer size: {}\n"
      "}}",
      output_path.string(), timestamp_filename ? "(with timestamp)" : "", limit_text(frames_per_file, nullptr),
      limit_text(duration_per_file, files::format_duration), limit_text(size_per_file, files::format_bytes),
      limit_text(max_total_frames, nullptr), limit_text(max_total_duration, files::format_duration),
      limit_text(max_total_size, files::format_bytes), buffer_size);
}

// An empty path also has no extension, so it yields two problems in the same error.
Status RecorderConfig::validate() const {
  std::vector<std::string> problems;

  if (output_path.empty()) {
    problems.emplace_back("Output path cannot be empty");
  }
  // path::extension() keeps the dot and is empty when there is none
  // (".hlvx" alone is a hidden file without extension).
  const std::string extension = output_path.extension().string();
  // An extension that is not valid UTF-8 is reported as missing, which keeps its bytes out of the
  // message.
  if (extension.empty() || !is_valid_utf8(extension)) {
    problems.emplace_back("Output path must have a file extension (.bin or .hlvx)");
  } else if (extension != ".hlvx" && extension != ".bin") {
    // substr(1) drops the dot that extension keeps, since the format supplies its own: "out.txt"
    // gives "Invalid file extension '.txt'".
    problems.push_back(
        fmt::format("Invalid file extension '.{}'. Only '.bin' and '.hlvx' are supported", extension.substr(1)));
  }

  // Size limits are left to at_least_1mb below, where zero already falls under the 1 MB minimum.
  const auto must_be_positive = [&](std::string_view name, const auto& value) {
    if (value && *value == 0) problems.push_back(fmt::format("{} must be greater than 0", name));
  };
  must_be_positive("frames_per_file", frames_per_file);
  must_be_positive("duration_per_file", duration_per_file);
  must_be_positive("max_total_frames", max_total_frames);
  must_be_positive("max_total_duration", max_total_duration);

  // The buffer bounds the largest frame that can be encoded, so both ends are checked.
  if (buffer_size < kMinBufferSize) {
    problems.emplace_back("buffer_size should be at least 1MB for reasonable performance");
  } else if (buffer_size > kMaxBufferSize) {
    problems.emplace_back("buffer_size should not exceed 64MB to avoid excessive memory usage");
  }

  const auto at_least_1mb = [&](std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value && *value < files::kMinSizeLimit) problems.push_back(fmt::format("{} must not be less than 1 MB", name));
  };
  at_least_1mb("size_per_file", size_per_file);
  at_least_1mb("max_total_size", max_total_size);

  // Compares only when both limits are set: frames_per_file 100 with max_total_frames 50 is
  // refused, while either one alone is not.
  const auto per_file_within_total = [&](std::string_view word, const auto& per_file, const auto& total) {
    if (per_file && total && *total < *per_file) {
      problems.push_back(
          fmt::format("{}_per_file ({}) cannot be greater than max_total_{} ({})", word, *per_file, word, *total));
    }
  };
  per_file_within_total("frames", frames_per_file, max_total_frames);
  per_file_within_total("duration", duration_per_file, max_total_duration);
  per_file_within_total("size", size_per_file, max_total_size);

  if (problems.empty()) {
    return success();
  }
  // The whole configuration is logged before the problems, so the log shows the values that caused
  // them.
  HLOG_ERROR(kLogTarget, "RecorderConfig validation failed");
  HLOG_ERROR(kLogTarget, "{}", to_string());
  // The returned message repeats the logged problems, one per line under the heading.
  std::string message = "RecorderConfig validation failed:";
  for (const std::string& problem : problems) {
    HLOG_ERROR(kLogTarget, " - {}", problem);
    message += "\n - ";
    message += problem;
  }
  return Error(std::move(message));
}

}  // namespace halvex::recording
