// ShutdownHandler: notices that the process was asked to terminate (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) so that a sensor client can wind down instead of
// being killed mid-frame.
//
// Each handler owns a "running" flag, true until the first of the four
// signals arrives after its creation; copies share the flag. The signals are
// caught process-wide from the first creation on and for the rest of the
// process's life (they no longer terminate it); every live handler sees
// every delivery. The reaction (a log line, the flag) happens in a listener
// task on the runtime, never in signal context.
#pragma once

#include <atomic>
#include <memory>

namespace halvex {

class ShutdownHandler {
 public:
  // Creates the flag and spawns the listener task on Runtime::current()
  // (without keeping its handle). Outside a runtime, or when the signals
  // cannot be caught, no listener runs and the flag stays true.
  static ShutdownHandler create();

  // False once a termination signal arrived after this handler was created.
  bool running() const noexcept { return running_->load(); }

 private:
  ShutdownHandler() = default;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace halvex
