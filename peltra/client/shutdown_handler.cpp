// Process-wide signal catching for ShutdownHandler: an async-signal-safe
// handler writes the signal number into a pipe; a dispatcher thread reads it
// and hands it to every live listener task through that task's channel.
#include "peltra/client/shutdown_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace halvex {

namespace {

constexpr const char* kLogTarget = "shutdown_handler";
constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int g_write_fd = -1;  // read by the signal handler

void on_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  (void)!::write(g_write_fd, &byte, 1);
  errno = saved_errno;
}

const char* signal_text(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "\nReceived SIGINT (Ctrl+C)";
    case SIGTERM: return "\nReceived SIGTERM (kill/systemctl stop)";
    case SIGHUP: return "\nReceived SIGHUP (terminal hangup)";
    case SIGQUIT: return "\nReceived SIGQUIT (Ctrl+\\)";
    default: return "\nReceived a termination signal";
  }
}

// The live listeners. Never destroyed: the detached dispatcher thread may
// use it until the process ends.
struct Registry {
  std::mutex mutex;
  std::vector<ChannelSender<int>> listeners;
  pid_t installed_for = 0;  // a forked child installs again (the thread did not follow)
  bool catching = false;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void dispatch(int signal_number) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase_if(r.listeners, [&](const ChannelSender<int>& listener) {
    int value = signal_number;
    // Full: this listener has a signal waiting already. Closed: it has gone.
    return listener.try_send(std::move(value)) == SendResult::Closed;
  });
}

// Installs the pipe, the dispatcher thread and the handlers once per process
// (again in a forked child). Called with the registry locked.
bool ensure_catching(Registry& r) {
  if (r.installed_for == ::getpid()) return r.catching;
  r.installed_for = ::getpid();
  r.listeners.clear();
  r.catching = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a full pipe must never block the handler
  g_write_fd = fds[1];
  const int read_fd = fds[0];
  try {
    std::thread([read_fd] {
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          dispatch(byte);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (...) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : kSignals)
    if (::sigaction(signal_number, &action, nullptr) != 0) return false;
  r.catching = true;
  return true;
}

asio::awaitable<void> listen(ChannelReceiver<int> signals, std::shared_ptr<std::atomic<bool>> running) {
  const std::optional<int> signal_number = co_await signals.receive();
  if (!signal_number) co_return;
  HLOG_INFO(kLogTarget, "{}", signal_text(*signal_number));
  running->store(false);
}

}  // namespace

ShutdownHandler ShutdownHandler::create() {
  ShutdownHandler handler;
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return handler;
  auto [sender, receiver] = make_channel<int>(1);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!ensure_catching(r)) return handler;
    r.listeners.push_back(std::move(sender));
  }
  runtime->spawn(listen(std::move(receiver), handler.running_));
  return handler;
}

}  // namespace halvex
