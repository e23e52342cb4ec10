// The one owner of file descriptors (sockets, files, epoll sets): whatever
// path a function leaves by, the descriptor it opened is closed exactly once.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.h"
#include "core/os_error.h"

namespace halvex {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and owns `fd` instead; for paths
  // where a failing close has nothing left to lose (errors, abandoning).
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports what close() reports: a file's last write error
  // can surface only here. The descriptor is gone either way; EINTR counts
  // as closed, as it does on Linux.
  Status close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return success();
  }

 private:
  int fd_ = -1;
};

}  // namespace halvex
