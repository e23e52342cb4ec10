// Building and checking the path of the next output file.
#include "files/output_path.h"

#include <system_error>

#include <fmt/chrono.h>

#include "core/os_error.h"
#include "core/quoted.h"
#include "core/utf8.h"
#include "log/log.h"

namespace halvex::files {

namespace {
constexpr std::string_view kLogTarget = "file_utils";
}

// Uses localtime_r, which fills the caller's struct instead of a shared one.
std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

Result<std::filesystem::path> generate_output_path(const std::filesystem::path& base,
                                                   std::optional<std::uint32_t> split_index, bool timestamp,
                                                   std::optional<std::tm> start_time) {
  namespace fs = std::filesystem;
  // A bare file name goes into the current directory.
  fs::path directory = base.parent_path();
  if (directory.empty()) directory = ".";
  // Stem and extension are made valid UTF-8, so undecodable bytes become U+FFFD in the generated
  // name.
  const std::string stem = to_utf8_lossy(base.stem().string());
  const std::string extension_with_dot = base.extension().string();
  const std::string extension =
      extension_with_dot.empty() ? std::string() : to_utf8_lossy(extension_with_dot.substr(1));

  std::error_code ec;
  const fs::file_status status = fs::status(directory, ec);
  // A directory whose status cannot be read is treated as missing; a failure to create it carries
  // the system error as cause.
  if (ec || !fs::exists(status)) {
    HLOG_WARN(kLogTarget, "Output directory does not exist. Creating: {}", halvex::quoted(directory));
    std::error_code create_error;
    fs::create_directories(directory, create_error);
    if (create_error) {
      return Error(fmt::format("Failed to create output directory: {}", halvex::quoted(directory)),
                   os_error(create_error.value()));
    }
  }

  // Name layout: stem, then _<date>_<time> when timestamped, then a three-digit split index such
  // as .007, then the extension; e.g. base run.bin with index 7 and no timestamp gives
  // run.007.bin.
  std::string name = stem;
  if (timestamp) {
    const std::tm when = start_time ? *start_time : local_time_now();
    name += fmt::format("_{:%Y%m%d_%H%M%S}", when);
  }
  if (split_index) {
    name += fmt::format(".{:03}", *split_index);
  }
  if (!extension.empty()) {
    name += '.';
    name += extension;
  }
  fs::path path = directory / name;
  // symlink_status: a dangling link is something too.
  if (fs::exists(fs::symlink_status(path, ec))) {
    // An existing name is an error, never a reason to pick another name or overwrite.
    return Error(fmt::format("Output file {} already exists", halvex::quoted(path)));
  }
  return path;
}

}  // namespace halvex::files
