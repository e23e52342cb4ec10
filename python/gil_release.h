// Waiting in C++ without the interpreter lock, safe at interpreter exit.
//
// While the interpreter finalizes, a thread other than the finalizing one
// that takes the lock back is ended by the interpreter (pthread_exit), which
// unwinds its C++ stack. Through a destructor that may not throw (pybind11's
// gil_scoped_release) that unwinding calls std::terminate, and so does a
// joinable std::thread on the way. So a waiting thread that sees the
// interpreter finalizing never takes the lock back: it parks until the process
// ends (what newer interpreters do themselves). The lock is taken back in a
// destructor that lets the unwinding through, for the moment between the check
// and the taking. Threads of our own are joined before a wait can end that way.
#pragma once

#include <Python.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace halvex::python {

// The thread that imported the module: the one that finalizes the interpreter.
inline unsigned long& finalizing_thread_ident() {
  static unsigned long ident = PyThread_get_thread_ident();
  return ident;
}

// Called once while the module is imported.
inline void remember_main_thread() { finalizing_thread_ident() = PyThread_get_thread_ident(); }

// True when this thread may no longer take the interpreter lock.
inline bool interpreter_exiting() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing() != 0;
#else
  const bool finalizing = _Py_IsFinalizing() != 0;
#endif
  return finalizing && PyThread_get_thread_ident() != finalizing_thread_ident();
}

[[noreturn]] inline void park_until_process_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() noexcept(false) {
    if (interpreter_exiting()) park_until_process_exit();
    PyEval_RestoreThread(state_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// A thread that is told to stop and joined when it goes out of scope, also
// when an error or the interpreter's exit unwinds the scope.
class JoiningThread {
 public:
  template <typename Body, typename Stop>
  JoiningThread(Body&& body, Stop&& stop) : stop_(std::forward<Stop>(stop)), thread_(std::forward<Body>(body)) {}
  ~JoiningThread() { join(); }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  void join() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace halvex::python
