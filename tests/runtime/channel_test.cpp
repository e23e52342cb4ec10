// The bounded channel: offers without waiting, closure seen from both ends,
// buffered values drained before the end, cancellation of a waiting receive.
#include "runtime/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

using namespace std::chrono_literals;
using halvex::SendResult;

// Capacity 2 holds "a" and "b", so the third offer is refused; one receive frees a slot and the
// same `c` is then accepted and comes out third, after "b".
TEST(Channel, FullThenAcceptsAgainAfterAReceive) {
  auto [tx, rx] = halvex::make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(std::move(b)), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(std::move(c)), SendResult::Full);
  // `try_send` takes an rvalue, but on `Full` it must leave the argument intact; the resend below
  // relies on that.
  EXPECT_EQ(c, "c") << "a refused value stays with the caller";
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("a"));
  EXPECT_EQ(tx.try_send(std::move(c)), SendResult::Accepted);
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("b"));
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("c"));
  // With the buffer empty and the sender still alive, `try_receive` returns `nullopt` instead of
  // waiting.
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, ReceiverGoneMeansClosedForEverySender) {
  auto [tx, rx] = halvex::make_channel<int>(4);
  // A copy is a second sender on the same channel; closure has to reach copies as well as the
  // original.
  auto tx2 = tx;
  EXPECT_EQ(tx.try_send(1), SendResult::Accepted);
  { auto gone = std::move(rx); }
  // Destroying the receiver closes the channel even though a value is still buffered, and every
  // sender sees this.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(2), SendResult::Closed);
  EXPECT_EQ(tx2.try_send(3), SendResult::Closed);
}

TEST(Channel, BufferedValuesAreDroppedWithTheReceiver) {
  auto tracker = std::make_shared<int>(0);
  auto [tx, rx] = halvex::make_channel<std::shared_ptr<int>>(2);
  // While buffered, the channel holds one reference to the tracked int, so the count is 2.
  EXPECT_EQ(tx.try_send(std::shared_ptr<int>(tracker)), SendResult::Accepted);
  EXPECT_EQ(tracker.use_count(), 2);
  rx.close();
  // Closing the receiver releases the buffered values at once, which brings the count back to 1.
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(Channel, LastSenderGoneEndsTheReceiveAfterTheBuffer) {
  halvex::Runtime rt(2);
  auto [tx, rx] = halvex::make_channel<int>(8);
  std::vector<int> got;
  std::atomic<bool> ended{false};
  // The task owns the receiver through the init-capture, and the loop ends only when `receive`
  // yields an empty optional.
  auto task = rt.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
    ended = true;
  });
  {
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), SendResult::Accepted);
    EXPECT_EQ(tx2.try_send(2), SendResult::Accepted);
    // After this, `tx2` is the only sender, so the receive must keep waiting. The 20 ms sleep
    // gives the task time to drain 1 and 2 and suspend.
    tx.release();  // one sender left
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ended);
    EXPECT_EQ(tx2.try_send(3), SendResult::Accepted);
  }  // the last sender goes
  // With `tx2` destroyed at the end of the block, the task takes the buffered 3 and then gets the
  // empty optional.
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendersGoneBeforeTheReceiverWaits) {
  auto [tx, rx] = halvex::make_channel<int>(2);
  EXPECT_EQ(tx.try_send(7), SendResult::Accepted);
  tx.release();
  // The senders are already gone before anything is received, yet the buffered 7 must still be
  // delivered ahead of the end.
  EXPECT_TRUE(rx.senders_gone());
  halvex::Runtime rt(1);
  std::vector<std::optional<int>> got;
  auto task = rt.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    got.push_back(co_await rx.receive());
    got.push_back(co_await rx.receive());
  });
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(Channel, ManyProducersLoseNothing) {
  halvex::Runtime rt(2);
  constexpr int kPerProducer = 5000;
  auto [tx, rx] = halvex::make_channel<int>(16);
  long long sum = 0;
  int count = 0;
  // `sum` and `count` are written only by this task and read after `wait_for` returns.
  auto consumer = rt.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) {
      sum += *v;
      ++count;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    // Each producer holds its own sender copy, so releasing `tx` below leaves the channel open
    // until the producers' copies are gone.
    producers.emplace_back([tx = tx] {
      for (int i = 1; i <= kPerProducer; ++i) {
        // `v` is moved again on each retry; this works only because a `Full` offer leaves it
        // untouched.
        int v = i;
        while (tx.try_send(std::move(v)) == SendResult::Full) std::this_thread::yield();
      }
    });
  }
  tx.release();
  for (auto& t : producers) t.join();
  ASSERT_TRUE(consumer.wait_for(10s));
  EXPECT_EQ(count, 3 * kPerProducer);
  // Each producer sends 1..5000, which sums to 5000·5001/2 = 12,502,500, so all three give
  // 37,507,500.
  EXPECT_EQ(sum, 3LL * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Channel, CancellingAWaitingReceive) {
  halvex::Runtime rt(2);
  auto [tx, rx] = halvex::make_channel<int>(1);
  // The receiver lives in the task's capture, and with the buffer empty the receive stays
  // suspended until the cancel.
  auto task = rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<void> { (void)co_await rx.receive(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.finished());
  task.cancel();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(task.ended_by_cancellation());
  // The receiver went with the task.
  EXPECT_EQ(tx.try_send(1), SendResult::Closed);
}
