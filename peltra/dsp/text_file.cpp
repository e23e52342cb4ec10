// Buffered line reader over a POSIX descriptor.
#include "peltra/dsp/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/os_error.h"
#include "core/path_check.h"
#include "core/utf8.h"

namespace halvex::peltra {

Result<TextFileReader> TextFileReader::open(const std::string& path) {
  // The path goes through check_path_has_no_nul before c_str() hands it to ::open, which reads
  // only up to the first NUL.
  if (Status s = check_path_has_no_nul(path); !s.ok()) return std::move(s).error();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  return TextFileReader(std::move(fd));
}

Status TextFileReader::fill() {
  for (;;) {
    // Each read refills the buffer from its start. A read interrupted by a signal (EINTR) is
    // retried; any other failure becomes an OS error.
    const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    // A zero-byte read marks end of file, and next_line checks eof_ right after each fill.
    eof_ = n == 0;
    total_bytes_ += end_;
    // The running total is checked after every read, so a file fails on the read that pushes it
    // past the limit, even if earlier lines were already returned.
    if (total_bytes_ > kMaxFileBytes) {
      return Error::format("file is larger than {} bytes", kMaxFileBytes);
    }
    return success();
  }
}

Result<std::optional<std::string_view>> TextFileReader::next_line() {
  line_.clear();
  // any tells a final line without '\n' (returned) from a call made at end of file (absent). So an
  // empty file yields no lines, and "a\n" yields exactly one.
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      if (eof_) break;
      if (Status filled = fill(); !filled) return std::move(filled).error();
      if (eof_) break;
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    if (newline != nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
      line_.append(start, len);
      begin_ += len + 1;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!is_valid_utf8(line_)) return Error("stream did not contain valid UTF-8");
      return std::optional<std::string_view>(line_);
    }
    line_.append(start, end_ - begin_);
    begin_ = end_;
  }
  if (!any) return std::optional<std::string_view>();
  if (!is_valid_utf8(line_)) return Error("stream did not contain valid UTF-8");
  return std::optional<std::string_view>(line_);
}

}  // namespace halvex::peltra
