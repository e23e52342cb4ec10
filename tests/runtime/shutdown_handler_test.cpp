// The shutdown handler, each case in a forked child: signals are process
// state, and a signal that went wrong must only take the child down.
#include "runtime/shutdown_handler.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime.h"

using namespace std::chrono_literals;

namespace {

// Holds what one forked child leaves behind for the parent's checks.
struct ChildResult {
  std::string err;  // what the child wrote to standard error
  int status = 0;   // as from waitpid
};

// Runs `body` in a forked child with the logger installed (filter `info`).
ChildResult run_in_child(const std::function<void()>& body) {
  int fds[2];
  // A status of -1 makes `exited_cleanly` false, so a failed pipe fails the case.
  if (pipe(fds) != 0) return {"pipe failed", -1};
  // Flushing before the fork keeps the parent's buffered output from being written again by the
  // child.
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Both the log and the `fprintf` lines reach the parent through this redirect.
    dup2(fds[1], STDERR_FILENO);
    // Set before `log::init` so the logger picks both variables up.
    setenv("HALVEX_LOG", "info", 1);
    setenv("HALVEX_LOG_STYLE", "never", 1);
    halvex::log::init();
    body();
    fflush(stderr);
    // `_exit` skips the exit handlers and destructors copied from the parent, which is why stderr
    // is flushed by hand first.
    _exit(0);
  }
  // Closing the parent's write end lets `read` see end-of-file once the child is gone.
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  // Reaping only after draining the pipe means a child with lots of output cannot block on a full
  // pipe.
  waitpid(pid, &r.status, 0);
  return r;
}

bool wait_until_stopped(const halvex::ShutdownHandler& h) {
  // Polls at most 500 × 10 ms, about 5 s.
  for (int i = 0; i < 500 && h.running(); ++i) std::this_thread::sleep_for(10ms);
  return !h.running();
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // Searching again from `pos + 1` also counts overlapping matches.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A child killed by a signal fails `WIFEXITED`, so an uncaught signal counts as failure.
bool exited_cleanly(const ChildResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

TEST(ShutdownHandler, AFreshHandlerIsRunning) {
  const ChildResult r = run_in_child([] {
    halvex::Runtime rt(1);
    auto h = halvex::ShutdownHandler::create(rt);
    std::this_thread::sleep_for(20ms);
    fprintf(stderr, "running %d\n", h.running());
  });
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_EQ(r.err, "running 1\n");
}

TEST(ShutdownHandler, SigtermStopsItOnceAndNeverKills) {
  const ChildResult r = run_in_child([] {
    halvex::Runtime rt(2);
    auto enter = rt.enter();
    // Without an argument, `create` uses the runtime entered just above.
    auto h = halvex::ShutdownHandler::create();
    kill(getpid(), SIGTERM);
    fprintf(stderr, "stopped %d\n", wait_until_stopped(h));
    // The second SIGTERM must neither log again nor end the process, which "alive" and the clean
    // exit confirm.
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(100ms);
    fprintf(stderr, "alive\n");
  });
  EXPECT_TRUE(exited_cleanly(r)) << r.err;
  EXPECT_EQ(count(r.err, "INFO  shutdown_handler] \n    Received SIGTERM (kill/systemctl stop)\n"), 1) << r.err;
  EXPECT_EQ(count(r.err, "Received"), 1) << r.err;
  EXPECT_NE(r.err.find("stopped 1\nalive\n"), std::string::npos) << r.err;
}

TEST(ShutdownHandler, EachSignalHasItsLine) {
  struct Case {
    int signal;
    const char* line;
  };
  // Each signal runs in its own child, so one handler never sees another case's signal.
  for (const Case c : {Case{SIGINT, "Received SIGINT (Ctrl+C)"}, Case{SIGHUP, "Received SIGHUP (terminal hangup)"},
                       Case{SIGQUIT, "Received SIGQUIT (Ctrl+\\)"}}) {
    const ChildResult r = run_in_child([&] {
      halvex::Runtime rt(1);
      auto h = halvex::ShutdownHandler::create(rt);
      kill(getpid(), c.signal);
      fprintf(stderr, "stopped %d\n", wait_until_stopped(h));
    });
    EXPECT_TRUE(exited_cleanly(r)) << r.err;
    EXPECT_EQ(count(r.err, std::string("shutdown_handler] \n    ") + c.line + "\n"), 1) << r.err;
    EXPECT_NE(r.err.find("stopped 1\n"), std::string::npos) << r.err;
  }
}

TEST(ShutdownHandler, TwoHandlersBothSeeOneSigint) {
  const ChildResult r = run_in_child([] {
    halvex::Runtime first_client(1), second_client(1);
    auto a = halvex::ShutdownHandler::create(first_client);
    auto b = halvex::ShutdownHandler::create(second_client);
    // The copy shares its state with `a`, so it also reports stopped.
    auto a_copy = a;
    kill(getpid(), SIGINT);
    const bool a_stopped = wait_until_stopped(a);
    const bool b_stopped = wait_until_stopped(b);
    fprintf(stderr, "stopped %d %d copy %d\n", a_stopped, b_stopped, !a_copy.running());
  });
  EXPECT_TRUE(exited_cleanly(r)) << r.err;
  EXPECT_NE(r.err.find("stopped 1 1 copy 1\n"), std::string::npos) << r.err;
  // One signal reaches both handlers, so each logs its own line.
  EXPECT_EQ(count(r.err, "Received SIGINT (Ctrl+C)"), 2) << r.err;
}

TEST(ShutdownHandler, AHandlerCreatedAfterASignalIsRunning) {
  const ChildResult r = run_in_child([] {
    {
      halvex::Runtime rt(1);
      auto before = halvex::ShutdownHandler::create(rt);
      kill(getpid(), SIGINT);
      fprintf(stderr, "first stopped %d\n", wait_until_stopped(before));
    }
    // With no handler alive, the signals still do not terminate the process.
    kill(getpid(), SIGTERM);
    // The process must survive both signals, and the handler created afterwards starts out
    // running.
    kill(getpid(), SIGHUP);
    std::this_thread::sleep_for(50ms);
    halvex::Runtime rt(1);
    auto after = halvex::ShutdownHandler::create(rt);
    std::this_thread::sleep_for(50ms);
    fprintf(stderr, "second running %d\n", after.running());
  });
  EXPECT_TRUE(exited_cleanly(r)) << r.err;
  EXPECT_NE(r.err.find("first stopped 1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("second running 1\n"), std::string::npos) << r.err;
}

TEST(ShutdownHandler, ASignalDoesNotInterruptABlockingCall) {
  const ChildResult r = run_in_child([] {
    // Every thread but this one refuses the signals (threads inherit the
    // mask), so the kernel delivers the signal here, inside read().
    sigset_t all, old;
    sigfillset(&all);
    // Blocking every signal before the runtime starts makes its worker threads inherit the full
    // mask.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    halvex::Runtime rt(1);
    auto h = halvex::ShutdownHandler::create(rt);
    int fds[2];
    // Returning early still exits with status 0 but prints nothing, so the check for "read 1"
    // fails.
    if (pipe(fds) != 0) return;
    std::thread writer([&] {
      std::this_thread::sleep_for(150ms);
      (void)write(fds[1], "x", 1);
    });
    std::thread signaller([&] {
      std::this_thread::sleep_for(30ms);
      // Sent at 30 ms, while the main thread is blocked in `read`; the byte arrives only at 150
      // ms.
      kill(getpid(), SIGHUP);
    });
    // Only this thread unblocks the signals again.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    char c = 0;
    // A result of 1 means `read` kept waiting through the signal until the writer's byte arrived.
    const ssize_t n = read(fds[0], &c, 1);
    fprintf(stderr, "read %zd stopped %d\n", n, wait_until_stopped(h));
    writer.join();
    signaller.join();
  });
  EXPECT_TRUE(exited_cleanly(r)) << r.err;
  EXPECT_NE(r.err.find("read 1 stopped 1\n"), std::string::npos) << r.err;
}

TEST(ShutdownHandler, OutsideARuntimeNothingListens) {
  const ChildResult r = run_in_child([] {
    // Outside any runtime, the handler reports running and logs nothing, so stderr holds only the
    // one line.
    auto h = halvex::ShutdownHandler::create();
    fprintf(stderr, "running %d\n", h.running());
  });
  EXPECT_EQ(r.err, "running 1\n");
}

}  // namespace
