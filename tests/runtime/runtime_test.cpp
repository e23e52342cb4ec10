// Task spawning, cancellation, completion and errors of the async runtime.
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/failure_log.h"
#include "tests/receiver/log_capture.h"

using namespace std::chrono_literals;

namespace {

// The one-hour sleep means only cancellation ends this in test time; `reached_end` counts any run
// past the sleep.
asio::awaitable<void> sleep_forever(std::atomic<int>* reached_end) {
  co_await halvex::sleep_for(1h);
  reached_end->fetch_add(1);
}

// `spinning` signals that the body has started and `release` lets it continue. `after` becomes 1
// before the sleep and 2 only if the sleep completes.
asio::awaitable<void> spin_then_wait(std::atomic<bool>* spinning, std::atomic<bool>* release, std::atomic<int>* after) {
  spinning->store(true);
  // No suspension point here: a cancellation cannot land until the next co_await.
  while (!release->load()) std::this_thread::yield();
  after->fetch_add(1);
  co_await halvex::sleep_for(1h);
  after->fetch_add(1);
}

}  // namespace

TEST(Runtime, OneWorkerPerCoreByDefault) {
  halvex::Runtime rt;
  // `hardware_concurrency` may report 0, hence the floor of one worker.
  EXPECT_EQ(rt.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
  halvex::Runtime two(2);
  EXPECT_EQ(two.thread_count(), 2u);
}

TEST(Runtime, TaskRunsToCompletion) {
  halvex::Runtime rt(2);
  std::atomic<int> value{0};
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    co_await halvex::sleep_for(5ms);
    value = 42;
  });
  // `wait_for` returns false on timeout; ASSERT stops the test rather than inspect a task that is
  // still live.
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(task.exception(), nullptr);
  EXPECT_FALSE(task.ended_by_cancellation());
}

TEST(Runtime, TaskErrorIsObservable) {
  halvex::Runtime rt(2);
  auto task = rt.spawn([]() -> asio::awaitable<void> {
    // Yielding first makes the throw happen after the task has been resumed, not during its first
    // step.
    co_await halvex::yield_now();
    throw std::runtime_error("Error receiving UDP packet: boom");
  });
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_NE(task.exception(), nullptr);
  // `error_text` carries the exception's message unchanged.
  EXPECT_EQ(task.error_text(), "Error receiving UDP packet: boom");
  EXPECT_FALSE(task.ended_by_cancellation());
}

TEST(Runtime, CancelInterruptsASuspendedTask) {
  halvex::Runtime rt(2);
  std::atomic<int> reached_end{0};
  auto task = rt.spawn(sleep_forever(&reached_end));
  // The pause lets the task reach its sleep before the cancel arrives.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.finished());
  task.cancel();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(task.ended_by_cancellation());
  // 0 shows the sleep was abandoned rather than completed.
  EXPECT_EQ(reached_end, 0);
}

TEST(Runtime, CancelTakesEffectAtTheNextSuspensionPoint) {
  halvex::Runtime rt(2);
  std::atomic<bool> spinning{false}, release{false};
  std::atomic<int> after{0};
  auto task = rt.spawn(spin_then_wait(&spinning, &release, &after));
  while (!spinning) std::this_thread::yield();
  task.cancel();  // lands while the task runs without suspending
  std::this_thread::sleep_for(10ms);
  release = true;
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(after, 1);  // ran up to the co_await, not past it
  EXPECT_TRUE(task.ended_by_cancellation());
}

TEST(Runtime, CancelAfterCompletionChangesNothing) {
  halvex::Runtime rt(1);
  auto task = rt.spawn([]() -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(task.wait_for(5s));
  // Cancelling a task that already returned leaves its recorded end as a normal return.
  task.cancel();
  EXPECT_FALSE(task.ended_by_cancellation());
  EXPECT_EQ(task.exception(), nullptr);
}

TEST(Runtime, JoinWaitsInsideAnotherTask) {
  halvex::Runtime rt(2);
  std::atomic<int> order{0};
  auto first = rt.spawn([&]() -> asio::awaitable<void> {
    co_await halvex::sleep_for(20ms);
    order = 1;
  });
  std::atomic<int> seen{-1};
  // The handle is copied into the second task, and `join` is awaited from inside it; `seen` must
  // be 1, not 0, because `first` sets `order` before it ends.
  auto second = rt.spawn([&, first]() -> asio::awaitable<void> {
    co_await first.join();
    seen = order.load();
  });
  ASSERT_TRUE(second.wait_for(5s));
  EXPECT_EQ(seen, 1);
}

TEST(Runtime, CancellingAJoinerLeavesTheJoinedTaskAlone) {
  halvex::Runtime rt(2);
  std::atomic<int> reached_end{0};
  auto sleeper = rt.spawn(sleep_forever(&reached_end));
  auto joiner = rt.spawn([sleeper]() -> asio::awaitable<void> { co_await sleeper.join(); });
  std::this_thread::sleep_for(10ms);
  // Cancelling the joiner ends only its own wait; the sleeper must still be running afterwards.
  joiner.cancel();
  ASSERT_TRUE(joiner.wait_for(5s));
  EXPECT_TRUE(joiner.ended_by_cancellation());
  EXPECT_FALSE(sleeper.finished());
}

TEST(Runtime, ScopedTaskCancelsOnRelease) {
  halvex::Runtime rt(2);
  std::atomic<int> reached_end{0};
  // A default-constructed handle is filled from the scoped task so that it outlives the
  // `ScopedTask`.
  halvex::TaskHandle handle;
  {
    halvex::ScopedTask scoped(rt.spawn(sleep_forever(&reached_end)));
    handle = scoped.handle();
  }
  // The `ScopedTask` destructor cancelled the task; the copied handle observes the cancelled end.
  ASSERT_TRUE(handle.wait_for(5s));
  EXPECT_TRUE(handle.ended_by_cancellation());
}

TEST(Runtime, ReleasingTheRuntimeCancelsLiveTasks) {
  std::atomic<int> reached_end{0};
  std::atomic<int> unwound{0};
  halvex::TaskHandle handle;
  {
    halvex::Runtime rt(2);
    handle = rt.spawn([&]() -> asio::awaitable<void> {
      struct Guard {
        std::atomic<int>* n;
        // Runs when the coroutine frame is destroyed; a count of 1 shows the frame was unwound,
        // not left suspended.
        ~Guard() { n->fetch_add(1); }
      } guard{&unwound};
      co_await sleep_forever(&reached_end);
    });
    std::this_thread::sleep_for(10ms);
  }
  // Checked after the runtime's destructor has run, so that destructor must have brought the task
  // to its end.
  EXPECT_TRUE(handle.finished());
  EXPECT_EQ(unwound, 1);
  EXPECT_EQ(reached_end, 0);
}

TEST(Runtime, RunInsideExecutesOnAWorker) {
  halvex::Runtime rt(2);
  // The test thread is not a worker, so no runtime is current here.
  EXPECT_EQ(halvex::Runtime::current(), nullptr);
  EXPECT_FALSE(rt.running_in_this_thread());
  auto [current, on_worker] =
      rt.run_inside([&] { return std::pair(halvex::Runtime::current(), rt.running_in_this_thread()); });
  EXPECT_EQ(current, &rt);
  EXPECT_TRUE(on_worker);
  EXPECT_THROW(rt.run_inside([]() -> int { throw std::logic_error("x"); }), std::logic_error);
}

TEST(Runtime, EnterMakesTheRuntimeCurrent) {
  halvex::Runtime a(1), b(1);
  {
    // Guards nest like a stack: leaving the inner scope makes `a` current again, and leaving the
    // outer one makes no runtime current.
    auto guard_a = a.enter();
    EXPECT_EQ(halvex::Runtime::current(), &a);
    {
      auto guard_b = b.enter();
      EXPECT_EQ(halvex::Runtime::current(), &b);
    }
    EXPECT_EQ(halvex::Runtime::current(), &a);
  }
  EXPECT_EQ(halvex::Runtime::current(), nullptr);
}

TEST(Runtime, TasksRunInParallel) {
  halvex::Runtime rt(2);
  std::atomic<int> arrived{0};
  auto meet = [&]() -> asio::awaitable<void> {
    arrived.fetch_add(1);
    // Both must be inside at once: a blocking spin that only ends when the
    // other task runs on the second worker.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    co_return;
  };
  auto t1 = rt.spawn(meet);
  auto t2 = rt.spawn(meet);
  ASSERT_TRUE(t1.wait_for(10s));
  ASSERT_TRUE(t2.wait_for(10s));
  EXPECT_EQ(arrived, 2);
}

// Where tasks run: from outside, on the workers in turn, with io_context()
// naming the worker of the next spawn (so an I/O object made just before
// spawning lives on its task's thread); from inside a task, on its own worker.
TEST(Runtime, TasksArePlacedOnTheWorkersInTurnAndIoObjectsFollow) {
  halvex::Runtime rt(2);
  using Context = asio::execution_context;
  auto where = [](std::atomic<Context*>* out) -> asio::awaitable<void> {
    // The coroutine's executor, queried for its execution context, identifies the worker the task
    // runs on.
    auto executor = co_await asio::this_coro::executor;
    out->store(&asio::query(executor, asio::execution::context));
  };

  // Read before any spawn, so it names the worker the first spawn will use.
  Context* announced = &rt.io_context();
  std::atomic<Context*> first{nullptr}, second{nullptr}, pinned{nullptr};
  ASSERT_TRUE(rt.spawn(where(&first)).wait_for(5s));
  ASSERT_TRUE(rt.spawn(where(&second)).wait_for(5s));
  EXPECT_EQ(first.load(), announced);
  // With two workers, two consecutive spawns from outside land on different contexts.
  EXPECT_NE(second.load(), first.load());
  // `spawn_on` pins the task to the given worker; the cast assumes each worker's context is an
  // `io_context`.
  ASSERT_TRUE(rt.spawn_on(*static_cast<asio::io_context*>(first.load()), where(&pinned)).wait_for(5s));
  EXPECT_EQ(pinned.load(), first.load());

  std::atomic<Context*> parent{nullptr}, child{nullptr}, io_inside{nullptr};
  auto outer = rt.spawn([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    parent = &asio::query(executor, asio::execution::context);
    // Inside a task, `io_context()` names the task's own worker, and a child spawned there also
    // runs on it.
    io_inside = &rt.io_context();
    co_await rt.spawn(where(&child)).join();
  });
  ASSERT_TRUE(outer.wait_for(5s));
  EXPECT_EQ(io_inside.load(), parent.load());
  EXPECT_EQ(child.load(), parent.load());
}

// A task that ends on an error says so at Error; one that returns or is
// cancelled says nothing. The handle sees the same end either way.
TEST(Runtime, LogFailureLogsOnlyErrors) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    // When true, the case cancels the task after 20 ms instead of letting it end by itself.
    bool cancel;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"error",
       []() -> asio::awaitable<void> {
         co_await halvex::yield_now();
         throw std::runtime_error("boom");
       },
       false,
       {"ERROR Work task ended on an error: boom"}},
      {"allocation failure",
       []() -> asio::awaitable<void> {
         co_await halvex::yield_now();
         // The expected line shows the log text of a `bad_alloc`.
         throw std::bad_alloc();
       },
       false,
       {"ERROR Work task ended on an error: std::bad_alloc"}},
      {"returns", []() -> asio::awaitable<void> { co_await halvex::yield_now(); }, false, {}},
      {"cancelled", []() -> asio::awaitable<void> { co_await halvex::sleep_for(1h); }, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, created before the runtime, so it sees only that case's records.
    halvex::testing::StderrCapture capture;
    halvex::Runtime rt(1);
    // `log_failure` wraps the body; its first argument is the tag that `records` filters on, and
    // the second is the label in the message.
    auto task = rt.spawn(halvex::log_failure("runtime_test", "Work task", c.body()));
    if (c.cancel) {
      std::this_thread::sleep_for(20ms);
      task.cancel();
    }
    ASSERT_TRUE(task.wait_for(5s));
    // An exception is expected for each error case and also for the cancelled one, so cancellation
    // shows on the handle even though it is not logged.
    EXPECT_EQ(task.exception() != nullptr, c.lines.size() == 1 || c.cancel);
    EXPECT_EQ(capture.records("runtime_test"), c.lines);
  }
}
