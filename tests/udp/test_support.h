// Helpers of the UDP tests: stderr of a forked child, open-descriptor counts,
// plain sockets to talk to the sockets under test.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_stderr.h"

namespace halvex::test {

// Runs `body` in a forked child with HALVEX_LOG=`filter` (unset when null)
// and the logger installed; returns what it wrote to standard error.
inline std::string stderr_of_child(const char* filter, const std::function<void()>& body) {
  return halvex::test_support::stderr_of_child(filter, body, halvex::test_support::Logger::LeaveToBody);
}

inline int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Open descriptors of this process (not counting the one used to list them).
inline int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    --n;
  }
  return n;
}

// The number the next new descriptor would get.
inline int lowest_free_fd() {
  const int probe = dup(0);
  close(probe);
  return probe;
}

// A plain IPv4 UDP socket bound to 127.0.0.1:0.
class PlainSocket {
 public:
  PlainSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~PlainSocket() { close(fd_); }
  PlainSocket(const PlainSocket&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool send_to(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
};

// A port on 127.0.0.1 with no socket bound to it (freed right after the probe).
inline std::uint16_t unused_port() {
  PlainSocket probe;
  return probe.port();
}

}  // namespace halvex::test
