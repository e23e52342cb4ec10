// Buffered line reader over a POSIX descriptor.
#include "peltra/dsp/text_file.h"

#include "core/path_check.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace halvex::peltra {

Error os_error(int errnum) {
  return Error::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    p += len;
  }
  return true;
}

Result<TextFileReader> TextFileReader::open(const std::string& path) {
  if (Status s = check_path_has_no_nul(path); !s.ok()) return std::move(s).error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return TextFileReader(fd);
}

TextFileReader::TextFileReader(TextFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(other.buffer_),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_),
      total_bytes_(other.total_bytes_),
      line_(std::move(other.line_)) {}

TextFileReader& TextFileReader::operator=(TextFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = other.buffer_;
    begin_ = other.begin_;
    end_ = other.end_;
    eof_ = other.eof_;
    total_bytes_ = other.total_bytes_;
    line_ = std::move(other.line_);
  }
  return *this;
}

TextFileReader::~TextFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status TextFileReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    eof_ = n == 0;
    total_bytes_ += end_;
    if (total_bytes_ > kMaxFileBytes) {
      return Error::format("file is larger than {} bytes", kMaxFileBytes);
    }
    return success();
  }
}

Result<std::optional<std::string_view>> TextFileReader::next_line() {
  line_.clear();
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
