// Validation of CaptureConfig.
#include "capture/capture_config.h"

#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "files/limits.h"

namespace halvex::capture {

Status CaptureConfig::validate() const {
  // Every rule is checked and all violations are gathered into one error, joined with "; ". For
  // example, an empty path with recv_buffer_size 0 gives "Invalid capture configuration: Capture
  // output path cannot be empty; recv_buffer_size must be between 1 and 65536 (got 0)".
  std::vector<std::string> problems;
  if (output_path.empty()) {
    problems.emplace_back("Capture output path cannot be empty");
  } else if (output_path.extension() != ".pcap") {
    problems.push_back(fmt::format("Capture output path \"{}\" must end in .pcap", output_path.string()));
  }
  // Allowed range is 1 to 65536 inclusive.
  if (recv_buffer_size == 0 || recv_buffer_size > 65536) {
    problems.push_back(fmt::format("recv_buffer_size must be between 1 and 65536 (got {})", recv_buffer_size));
  }
  // Unset limits pass. Only a limit explicitly set to 0 is rejected.
  const auto must_be_positive = [&](const char* name, const std::optional<std::uint64_t>& value) {
    if (value && *value == 0) problems.push_back(fmt::format("{} must be greater than 0", name));
  };
  must_be_positive("duration_per_file", duration_per_file);
  must_be_positive("max_total_duration", max_total_duration);
  must_be_positive("max_total_datagrams", max_total_datagrams);
  const auto size_at_least_minimum = [&](const char* name, const std::optional<std::uint64_t>& value) {
    // A set size limit below files::kMinSizeLimit is rejected, and the message shows the minimum
    // in formatted form.
    if (value && *value < files::kMinSizeLimit) {
      problems.push_back(fmt::format("{} must be at least {}", name, files::format_bytes(files::kMinSizeLimit)));
    }
  };
  size_at_least_minimum("size_per_file", size_per_file);
  size_at_least_minimum("max_total_size", max_total_size);
  if (problems.empty()) return success();
  return Error(fmt::format("Invalid capture configuration: {}", fmt::join(problems, "; ")));
}

}  // namespace halvex::capture
