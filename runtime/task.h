// Handles of tasks spawned on a Runtime: cancel them, wait for them, see how
// they ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_set.h"

namespace halvex {

namespace detail {

class TaskRegistry;

// Shared by the task's completion handler, its TaskHandles and the registry.
struct TaskState {
  explicit TaskState(asio::io_context::executor_type e) : executor(std::move(e)) {}

  std::mutex mutex;
  // The worker's io_context the task runs on: every resumption of the task,
  // and every cancellation request, runs there. Dropped (under `mutex`) once
  // the task finished or its runtime ended, so that a handle may outlive the
  // runtime.
  std::optional<asio::io_context::executor_type> executor;
  asio::cancellation_signal signal;  // touched only on the task's thread

  std::condition_variable finished_cv;
  WaitSet joiners;
  bool finished = false;
  bool cancel_requested = false;
  std::exception_ptr exception;
  std::weak_ptr<TaskRegistry> registry;

  void finish(std::exception_ptr e) noexcept;
  void request_cancel(const std::shared_ptr<TaskState>& self);
  void detach_from_runtime() noexcept;
};

}  // namespace detail

// Refers to one spawned task. Copies refer to the same task. Destroying a
// handle neither cancels nor waits for the task (it keeps running detached).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }

  // Asks the task to stop. Thread-safe and non-blocking. The request takes
  // effect at the task's next suspension point: the co_await there throws
  // asio::system_error(asio::error::operation_aborted), unwinding the task.
  // A task that already finished is not affected.
  void cancel() const;

  bool finished() const;

  // The exception that ended the task, or null when it returned normally.
  // A task ended by cancel() usually reports operation_aborted here.
  std::exception_ptr exception() const;

  // True when the task ended with an exception after cancel() was requested.
  bool ended_by_cancellation() const;

  // Text of the exception that ended the task ("" when none).
  std::string error_text() const;

  // Blocks the calling thread until the task finished. Do not call it on a
  // worker thread (a task placed on that worker could never run).
  void wait() const;
  // As wait(); false when the task is still running after `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Awaitable form of wait(), for use inside another task. Cancelling the
  // waiting task interrupts the wait (operation_aborted).
  asio::awaitable<void> join() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Cancels its task when destroyed (without waiting). For members whose task
// must not outlive its owner.
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::move(other.handle_);
      other.handle_ = TaskHandle();
    }
    return *this;
  }
  ~ScopedTask() { reset(); }

  const TaskHandle& handle() const noexcept { return handle_; }
  void reset() {
    if (handle_.valid()) handle_.cancel();
    handle_ = TaskHandle();
  }

 private:
  TaskHandle handle_;
};

}  // namespace halvex
