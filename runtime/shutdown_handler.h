// ShutdownHandler: notices that the process was asked to terminate (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) so that a client can wind down instead of being
// killed mid-frame.
//
//   auto shutdown = halvex::ShutdownHandler::create();  // inside the runtime
//   ...
//   if (!shutdown.running()) stop();
//
// running() is true from creation until the first of those signals arrives
// after it; the listener task on the runtime logs which one and clears the
// flag. Copies share the flag.
//
// From the first creation on, the four signals are handled for the rest of
// the process's life: they never terminate it again, whether or not a handler
// is alive. Every live handler sees each delivery; handlers created later
// start fresh (running() true).
//
// Signal handling is process state: a process that forks should create its
// handlers after the fork, in the process that uses them.
#pragma once

#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/signal_set.hpp>

namespace halvex {

class Runtime;

class ShutdownHandler {
 public:
  // Registers for the four signals and starts the listener on
  // Runtime::current(). Outside a runtime, or when the registration fails,
  // nothing listens and running() stays true.
  static ShutdownHandler create();
  // As create(), on `runtime`.
  static ShutdownHandler create(Runtime& runtime);

  bool running() const noexcept { return running_->load(std::memory_order_acquire); }

  // Ends this handler's listener (a client that stops has no more use for
  // it), leaving the flag as it is. The process-wide handling stays, so the
  // signals still do not terminate the process. Thread-safe; effective at
  // the listener's next wake-up on its worker.
  void stop_listening() const;

  // Where a stop request finds the listener; touched only on its worker.
  struct Listener {
    explicit Listener(asio::any_io_executor e) : executor(std::move(e)) {}
    asio::any_io_executor executor;
    bool stopped = false;
    asio::signal_set* signals = nullptr;  // while the listener waits
  };

 private:
  ShutdownHandler(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Listener> listener)
      : running_(std::move(running)), listener_(std::move(listener)) {}

  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<Listener> listener_;  // shared by the copies; null when nothing listens
};

}  // namespace halvex
