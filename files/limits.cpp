// Text of durations and sizes.
#include "files/limits.h"

#include <string_view>

#include <fmt/format.h>

namespace halvex::files {

// E.g. 125 gives "2m 5s" and 3600 gives "1h 0m 0s"; minutes and seconds are remainders, never
// rounded.
std::string format_duration(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s >= 3600) return fmt::format("{}h {}m {}s", s / 3600, (s % 3600) / 60, s % 60);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t divisions = 0;
  // Sizes of 1024 or more divide at least once, so divisions - 1 indexes kUnits; after four
  // divisions sizes stay in TB. E.g. 1536 gives "1.5 KB".
  while (value >= 1024.0 && divisions < 4) {
    value /= 1024.0;
    ++divisions;
  }
  return fmt::format("{:.1f} {}", value, kUnits[divisions - 1]);
}

}  // namespace halvex::files
