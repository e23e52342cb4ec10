// Runs a piece of code in a forked child with the library's logger installed
// and returns what it wrote to standard error, so tests can check log records
// without touching the process-wide logger of the test runner.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "log/log.h"

namespace halvex::points::testing {

inline std::string logged_by(const std::function<void()>& body, const char* filter = "info") {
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

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace halvex::points::testing
