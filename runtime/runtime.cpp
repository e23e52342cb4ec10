// Worker threads, the task registry and task handles of the async runtime.
#include "runtime/runtime.h"

#include <algorithm>
#include <system_error>

#include <asio/post.hpp>

namespace halvex {

namespace {

thread_local Runtime* t_current = nullptr;
thread_local const Runtime* t_worker_of = nullptr;
thread_local asio::io_context* t_worker_io = nullptr;

// How long releasing a runtime waits for cancelled tasks to unwind.
constexpr auto kCancelGrace = std::chrono::seconds(5);

}  // namespace

// ---- tasks ------------------------------------------------------------------

namespace detail {

void TaskState::finish(std::exception_ptr e) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    exception = std::move(e);
    joiners.notify_all();
    executor.reset();
  }
  finished_cv.notify_all();
  if (auto r = registry.lock()) r->remove(this);
}

void TaskState::request_cancel(const std::shared_ptr<TaskState>& self) {
  std::lock_guard<std::mutex> lock(mutex);
  if (finished || !executor) return;
  cancel_requested = true;
  // The signal may only be emitted where the task runs: on its worker.
  asio::post(*executor, [self] { self->signal.emit(asio::cancellation_type::terminal); });
}

void TaskState::detach_from_runtime() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  executor.reset();
}

void TaskRegistry::add(const std::shared_ptr<TaskState>& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tasks_, [](const std::weak_ptr<TaskState>& w) { return w.expired(); });
  tasks_.push_back(task);
}

void TaskRegistry::remove(const TaskState* task) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(tasks_, [task](const std::weak_ptr<TaskState>& w) {
    auto s = w.lock();
    return !s || s.get() == task;
  });
}

std::vector<std::shared_ptr<TaskState>> TaskRegistry::live() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<TaskState>> out;
  for (auto& w : tasks_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace detail

void TaskHandle::cancel() const {
  if (state_) state_->request_cancel(state_);
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished;
}

std::exception_ptr TaskHandle::exception() const {
  if (!state_) return nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exception;
}

bool TaskHandle::ended_by_cancellation() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished && state_->cancel_requested && state_->exception != nullptr;
}

std::string TaskHandle::error_text() const {
  std::exception_ptr e = exception();
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->finished_cv.wait(lock, [&] { return state_->finished; });
}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->finished_cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto state = state_;
  // Built outside the co_await expression: g++ 12 can destroy temporaries of
  // a co_await full-expression twice, and these hold references.
  auto ready = [raw = state.get()] { return raw->finished; };
  auto wait = detail::async_wait_until(state, state->mutex, state->joiners, ready, asio::use_awaitable);
  co_await std::move(wait);
}

// ---- runtime ----------------------------------------------------------------

Runtime::Runtime(unsigned threads) : registry_(std::make_shared<detail::TaskRegistry>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  try {
    for (auto& worker : workers_) worker->thread = std::thread([this, w = worker.get()] { work(*w); });
  } catch (...) {
    // A thread that cannot be started (no memory, no more threads): the
    // ones already running are stopped and joined, or destroying them
    // would end the process.
    for (auto& worker : workers_) {
      worker->guard.reset();
      worker->io.stop();
      if (worker->thread.joinable()) worker->thread.join();
    }
    throw;
  }
}

Runtime::~Runtime() {
  // Cancel what still runs and give it a moment to unwind, so that tasks
  // release what they own (sockets, channel ends) in their own order.
  std::vector<std::shared_ptr<detail::TaskState>> live = registry_->live();
  for (auto& task : live) task->request_cancel(task);
  const auto deadline = std::chrono::steady_clock::now() + kCancelGrace;
  for (auto& task : live) {
    std::unique_lock<std::mutex> lock(task->mutex);
    task->finished_cv.wait_until(lock, deadline, [&] { return task->finished; });
  }
  for (auto& worker : workers_) {
    worker->guard.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  // Tasks that did not unwind in time are destroyed with the io_contexts;
  // their handles must not keep an executor of them.
  for (auto& task : registry_->live()) task->detach_from_runtime();
}

void Runtime::work(Worker& worker) {
  t_current = this;
  t_worker_of = this;
  t_worker_io = &worker.io;
  for (;;) {
    try {
      worker.io.run();
      return;
    } catch (...) {
      // A handler outside any task threw; keep the worker alive.
    }
  }
}

asio::io_context& Runtime::io_context() noexcept {
  if (t_worker_of == this) return *t_worker_io;
  return workers_[next_worker_.load(std::memory_order_relaxed) % workers_.size()]->io;
}

asio::io_context& Runtime::place_next_task() noexcept {
  if (t_worker_of == this) return *t_worker_io;
  return workers_[next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

Runtime* Runtime::current() noexcept { return t_current; }

bool Runtime::running_in_this_thread() const noexcept { return t_worker_of == this; }

Runtime::Enter::Enter(Runtime& runtime) noexcept : previous_(t_current) { t_current = &runtime; }

Runtime::Enter::~Enter() { t_current = previous_; }

// ---- timers -------------------------------------------------------------------

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace halvex
