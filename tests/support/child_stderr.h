// Runs a piece of test code in a forked child and returns what it wrote to
// standard error: each child gets its own process-wide logger and environment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "log/log.h"

namespace halvex::test_support {

enum class Logger { Install, LeaveToBody };

// HALVEX_LOG is set to `filter` (unset when null) and colour is off.
inline std::string stderr_of_child(const char* filter, const std::function<void()>& body,
                                   Logger logger = Logger::Install) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    if (filter != nullptr)
      setenv("HALVEX_LOG", filter, 1);
    else
      unsetenv("HALVEX_LOG");
    setenv("HALVEX_LOG_STYLE", "never", 1);
    if (logger == Logger::Install) halvex::log::init();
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

}  // namespace halvex::test_support
