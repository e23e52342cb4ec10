// Runs a body in a forked child with the process-wide logger installed and
// returns what it wrote to standard error (each child gets a fresh logger).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "log/log.h"

namespace halvex::testing_support {

inline std::string stderr_of_logged_child(const char* filter, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    setenv("HALVEX_LOG", filter, 1);
    setenv("HALVEX_LOG_STYLE", "never", 1);
    halvex::log::init();
    body();
    std::fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// The records of a log text without their time stamps: "LEVEL target] message".
inline std::vector<std::string> log_records(const std::string& text) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const std::size_t z = line.find("Z ");
    records.push_back(z == std::string::npos ? line : line.substr(z + 2));
    pos = end + 1;
  }
  return records;
}

}  // namespace halvex::testing_support
