// Limits on output files (recordings and captures): the unit their sizes are
// given in, the smallest size limit, and the text durations and sizes appear
// as in logs and errors.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace halvex::files {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// Below this a size limit would split files every few frames or datagrams.
inline constexpr std::uint64_t kMinSizeLimit = 1 * kMiB;

// Limits given in MiB (the C and Python front doors) to bytes; saturates
// instead of wrapping, so that a huge value still fails validation.
constexpr std::uint64_t mib_to_bytes(std::uint64_t mib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return mib > kMax / kMiB ? kMax : mib * kMiB;
}

// "42s", "2m 5s", "1h 0m 0s".
std::string format_duration(std::uint64_t seconds);
// "512 B", "1.5 KB", ... up to "TB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace halvex::files
