// The library's async runtime: a pool of worker threads, each running an
// asio::io_context of its own, with task spawning, timers and a way to run
// code on it.
//
//   halvex::Runtime rt;                              // one worker per CPU core
//   halvex::TaskHandle t = rt.spawn(my_task(args));  // asio::awaitable<void>
//   ...
//   t.cancel();                                      // effective at the next co_await
//   t.wait();
//
// A task stays on the worker it was placed on, so its code never runs on two
// threads at once. Tasks started from outside the runtime are placed on the
// workers in turn and run in parallel; a task started by a task shares its
// thread. One io_context per thread (rather than one shared by all) keeps a
// socket's wake-ups on the thread that runs its task: a shared io_context
// hands its reactor to a second thread at every wake-up, which doubles the
// context switches of a busy receiver.
//
// "Inside the runtime": code running on a worker thread, or on a thread that
// holds a Runtime::Enter guard, sees Runtime::current() == &runtime. Operations
// that need a runtime without being given one (UdpReceiver::convert_to_async(),
// ShutdownHandler::create()) use Runtime::current(), and bind their I/O objects
// to io_context(): the io_context the next task spawned from this thread runs
// on, so that an object made just before spawning the task that uses it lives
// on that task's thread.
//
// Destroying the runtime cancels every task still running, waits briefly for
// them to unwind, then stops and joins the workers. Objects bound to the
// runtime's io_contexts (async sockets, timers) must be destroyed before it,
// and a runtime must not be released on one of its own worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/task.h"

namespace halvex {

namespace detail {

// The live tasks of one runtime, so that releasing the runtime can cancel them.
class TaskRegistry {
 public:
  void add(const std::shared_ptr<TaskState>& task);
  void remove(const TaskState* task) noexcept;
  std::vector<std::shared_ptr<TaskState>> live();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<TaskState>> tasks_;
};

template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

}  // namespace detail

class Runtime {
 public:
  // `threads` worker threads; 0 means one per CPU core (at least one).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // On a worker thread, that worker's io_context; elsewhere the io_context
  // the next task spawned from this thread will run on.
  asio::io_context& io_context() noexcept;
  unsigned thread_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // The runtime the calling thread is inside of, or null.
  static Runtime* current() noexcept;
  // True on one of this runtime's worker threads.
  bool running_in_this_thread() const noexcept;

  // Makes Runtime::current() return this runtime on the calling thread for the
  // guard's lifetime (guards nest and restore the previous value).
  class Enter {
   public:
    explicit Enter(Runtime& runtime) noexcept;
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };
  Enter enter() noexcept { return Enter(*this); }

  // Starts a task. `task` is either an asio::awaitable<void> (the result of
  // calling a coroutine function) or a callable returning one; a callable is
  // kept alive until its coroutine finishes, so lambda captures are safe there.
  // An exception escaping the task ends it and is kept in the handle.
  //
  // When the handle reports the task finished, everything the task owned
  // (its frames, and for a callable the callable with its captures) is gone.
  template <typename Task>
  TaskHandle spawn(Task&& task) {
    return spawn_on(place_next_task(), std::forward<Task>(task));
  }

  // As spawn(), on the worker that runs `io` (one of this runtime's
  // io_contexts): for a task whose I/O objects are bound to `io`.
  template <typename Task>
  TaskHandle spawn_on(asio::io_context& io, Task&& task) {
    auto executor = io.get_executor();
    auto state = std::make_shared<detail::TaskState>(executor);
    state->registry = registry_;
    registry_->add(state);
    auto done = asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) { state->finish(e); });
    if constexpr (detail::is_awaitable<std::decay_t<Task>>::value) {
      asio::co_spawn(executor, std::forward<Task>(task), std::move(done));
    } else {
      asio::co_spawn(executor, run_owned(std::decay_t<Task>(std::forward<Task>(task))), std::move(done));
    }
    return TaskHandle(state);
  }

  // Runs `fn` on a worker thread and returns its result (exceptions are
  // rethrown here). Runs it directly when already on a worker thread.
  template <typename Fn>
  auto run_inside(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using R = std::invoke_result_t<Fn&>;
    if (running_in_this_thread()) return fn();
    std::packaged_task<R()> job(std::forward<Fn>(fn));
    std::future<R> result = job.get_future();
    asio::post(io_context(), [&job] { job(); });
    return result.get();
  }

 private:
  // Keeps a callable in a frame that ends with its coroutine, so that its
  // captures are released before the task counts as finished.
  template <typename Fn>
  static asio::awaitable<void> run_owned(Fn fn) {
    co_await fn();
  }

  struct Worker {
    asio::io_context io{1};  // run by one thread only
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::thread thread;
  };

  // Where spawn() puts a task: the calling worker's own io_context, or from
  // outside the runtime the next worker in turn.
  asio::io_context& place_next_task() noexcept;
  void work(Worker& worker);

  std::shared_ptr<detail::TaskRegistry> registry_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_worker_{0};
};

// Suspends the calling task for `duration` (a cancellation point).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Lets other work queued on the runtime run before the calling task continues.
asio::awaitable<void> yield_now();

}  // namespace halvex
