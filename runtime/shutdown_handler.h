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

 private:
  explicit ShutdownHandler(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}

  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace halvex
