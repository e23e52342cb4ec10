// ShutdownHandler: signals are seen by every live handler, logged once per
// listener, and never terminate the process once caught. Each case runs in
// a forked child, so the signals stay out of the test runner.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "log/log.h"
#include "peltra/client/shutdown_handler.h"
#include "runtime/runtime.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;

bool wait_until_stopped(const ShutdownHandler& h) {
  for (int i = 0; i < 200 && h.running(); ++i) std::this_thread::sleep_for(10ms);
  return !h.running();
}

// Runs `body` in a child with standard error in a pipe; returns (exit code, stderr).
template <typename Body>
std::pair<int, std::string> in_child(Body body) {
  std::fflush(stderr);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    setenv("HALVEX_LOG_STYLE", "never", 1);
    unsetenv("HALVEX_LOG");
    log::init();
    const int code = body();
    std::fflush(stderr);
    _exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ShutdownHandler, OneSignalClearsEveryLiveHandlerAndLaterOnesStartRunning) {
  const auto [code, log] = in_child([] {
    Runtime runtime(2);
    Runtime::Enter inside(runtime);
    const ShutdownHandler first = ShutdownHandler::create();
    const ShutdownHandler second = ShutdownHandler::create();
    if (!first.running() || !second.running()) return 1;
    ::kill(::getpid(), SIGINT);
    if (!wait_until_stopped(first) || !wait_until_stopped(second)) return 2;
    const ShutdownHandler later = ShutdownHandler::create();
    if (!later.running()) return 3;
    ::kill(::getpid(), SIGQUIT);
    if (!wait_until_stopped(later)) return 4;
    ::kill(::getpid(), SIGHUP);  // nobody listens: nothing happens
    std::this_thread::sleep_for(200ms);
    return 0;
  });
  EXPECT_EQ(code, 0) << log;
  EXPECT_EQ(count(log, "INFO  shutdown_handler] "), 3u) << log;
  EXPECT_EQ(count(log, "Received SIGINT (Ctrl+C)"), 2u) << log;
  EXPECT_EQ(count(log, "Received SIGQUIT (Ctrl+\\)"), 1u) << log;
  EXPECT_EQ(count(log, "Received SIGHUP"), 0u) << log;
}

TEST(ShutdownHandler, OutsideARuntimeNothingListens) {
  const auto [code, log] = in_child([] {
    const ShutdownHandler handler = ShutdownHandler::create();
    return handler.running() ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << log;
}

}  // namespace
}  // namespace halvex
