// Line-by-line reading of a small UTF-8 text file (the calibration tables)
// through an 8 KiB buffer. The descriptor is closed when the reader goes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/unique_fd.h"

namespace halvex::peltra {

class TextFileReader {
 public:
  // Calibration files are a few kilobytes; a larger "file" (a device, a
  // mistaken path) is refused before it can fill memory.
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

  // The error is the operating system's, e.g. "No such file or directory (os error 2)".
  static Result<TextFileReader> open(const std::string& path);

  // The next line without its "\n" (or "\r\n"); absent at the end of the
  // file. The view stays valid until the next call. Fails on a read error,
  // text that is not UTF-8, or a file beyond kMaxFileBytes.
  Result<std::optional<std::string_view>> next_line();

 private:
  explicit TextFileReader(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  Status fill();

  UniqueFd fd_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::size_t total_bytes_ = 0;
  std::string line_;
};

}  // namespace halvex::peltra
