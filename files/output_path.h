// Names of output files (recordings, captures): base path, optional start
// time, optional split index.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace halvex::files {

// rec/run.hlvx becomes rec/run_20240501_120000.003.hlvx with a timestamp and
// split index 3. Creates the directory (with parents) when it is missing and
// fails when anything already exists at the resulting path.
Result<std::filesystem::path> generate_output_path(const std::filesystem::path& base,
                                                   std::optional<std::uint32_t> split_index, bool timestamp,
                                                   std::optional<std::tm> start_time);

// The current local date and time.
std::tm local_time_now();

}  // namespace halvex::files
