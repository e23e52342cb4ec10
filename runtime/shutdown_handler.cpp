// The shutdown listener task and the process-wide signal registration that
// keeps the four termination signals from killing the process once handled.
#include "runtime/shutdown_handler.h"

#include <csignal>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "runtime/runtime.h"

namespace halvex {

namespace {

constexpr const char* kLogTarget = "shutdown_handler";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal_set with the four signals, or null when one could not be added.
std::unique_ptr<asio::signal_set> register_signals(asio::io_context& io) {
  auto set = std::make_unique<asio::signal_set>(io);
  for (int signal : kSignals) {
    asio::error_code ec;
    set->add(signal, ec);
    if (ec) return nullptr;
  }
  return set;
}

// Asio restores a signal's default disposition when the last signal_set
// holding it goes away, which would let a later SIGTERM kill the process.
// This registration never goes away: a thread of its own consumes every
// delivery, so none is left over for handlers created later. Created once,
// on first use, and kept for the life of the process.
class ProcessRegistration {
 public:
  static bool ensure() {
    static ProcessRegistration* instance = [] {
      auto* r = new ProcessRegistration();  // intentionally never released
      if (!r->start()) {
        delete r;
        return static_cast<ProcessRegistration*>(nullptr);
      }
      return r;
    }();
    return instance != nullptr;
  }

 private:
  bool start() {
    set_ = register_signals(io_);
    if (!set_) return false;
    restart_interrupted_calls();
    arm();
    try {
      std::thread([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
          }
        }
      }).detach();
    } catch (...) {
      return false;
    }
    return true;
  }

  // A signal must not make a blocking call of the library's callers (a
  // receive_c, say) fail with EINTR: the installed handlers restart them.
  static void restart_interrupted_calls() {
    for (int signal : kSignals) {
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) != 0) continue;
      action.sa_flags |= SA_RESTART;
      (void)::sigaction(signal, &action, nullptr);
    }
  }

  void arm() {
    set_->async_wait([this](const asio::error_code& ec, int) {
      if (!ec) arm();
    });
  }

  asio::io_context io_{1};
  std::unique_ptr<asio::signal_set> set_;
};

const char* signal_line(int signal) {
  switch (signal) {
    case SIGINT:
      return "\nReceived SIGINT (Ctrl+C)";
    case SIGTERM:
      return "\nReceived SIGTERM (kill/systemctl stop)";
    case SIGHUP:
      return "\nReceived SIGHUP (terminal hangup)";
    case SIGQUIT:
      return "\nReceived SIGQUIT (Ctrl+\\)";
    default:
      return "\nReceived an unexpected signal";
  }
}

asio::awaitable<void> listen(std::unique_ptr<asio::signal_set> signals, std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<ShutdownHandler::Listener> listener) {
  // Everything below runs on the listener's worker, and so does every
  // stop request (posted there): no lock is needed to hand the set over.
  listener->signals = signals.get();
  struct Forget {
    ShutdownHandler::Listener& listener;
    ~Forget() { listener.signals = nullptr; }
  } forget{*listener};
  if (listener->stopped) co_return;  // told to stop before it began
  asio::error_code ec;
  const int signal = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // stopped, or cancelled with its runtime
  HLOG_INFO(kLogTarget, "{}", signal_line(signal));
  running->store(false, std::memory_order_release);
}

}  // namespace

ShutdownHandler ShutdownHandler::create() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return ShutdownHandler(std::make_shared<std::atomic<bool>>(true), nullptr);
  return create(*runtime);
}

void ShutdownHandler::stop_listening() const {
  if (!listener_) return;
  asio::post(listener_->executor, [listener = listener_] {
    listener->stopped = true;
    if (listener->signals != nullptr) listener->signals->cancel();
  });
}

ShutdownHandler ShutdownHandler::create(Runtime& runtime) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Registered before returning, so a signal sent right after creation is seen.
  if (!ProcessRegistration::ensure()) return ShutdownHandler(running, nullptr);
  std::unique_ptr<asio::signal_set> signals;
  try {
    signals = register_signals(runtime.io_context());
  } catch (...) {
  }
  if (!signals) return ShutdownHandler(running, nullptr);
  auto listener = std::make_shared<Listener>(signals->get_executor());
  runtime.spawn(listen(std::move(signals), running, listener));
  return ShutdownHandler(running, std::move(listener));
}

}  // namespace halvex
