// Receivers in async mode: the mode rules, awaitable receive on the runtime,
// cancellation of a waiting receive, and the batched receive.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime.h"
#include "test_support.h"
#include "udp/udp_receiver.h"

using namespace std::chrono_literals;

namespace {

using halvex::UdpReceiver;
using halvex::UnicastReceiverConfig;
using halvex::test::PlainSocket;

// Binding to port 0 lets the kernel choose a free port; tests read it back through local_address.
// The function throws instead of asserting because gtest's ASSERT cannot return from a function
// that returns a value.
UdpReceiver loopback_receiver() {
  auto rx = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
  if (!rx) throw std::runtime_error(rx.error().message());
  return std::move(*rx);
}

// The receiver is never converted. The coroutine carries on after the first refusal, and both
// error messages are joined with "|".
TEST(AsyncMode, SyncReceiverRefusesTheAwaitableReceive) {
  halvex::Runtime rt(1);
  UdpReceiver rx = loopback_receiver();
  std::string message;
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16);
    auto n = co_await rx.receive_into_async(buf);
    message = n ? "received" : n.error().message();
    halvex::DatagramBatch batch(4, 16);
    auto b = co_await rx.receive_batch_async(batch);
    message += "|" + (b ? std::string("received") : b.error().message());
  });
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(message,
            "Socket is in sync mode. Call convert_to_async first|Socket is in sync mode. Call convert_to_async first");
}

TEST(AsyncMode, ConvertedReceiverRefusesTheBlockingReceive) {
  halvex::Runtime rt(1);
  UdpReceiver rx = loopback_receiver();
  // Conversion runs inside the runtime because it needs one; the next test shows it failing
  // outside.
  ASSERT_TRUE(rt.run_inside([&] { return rx.convert_to_async(); }));
  std::vector<std::uint8_t> buf(16);
  auto n = rx.receive_into(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Socket is in async mode");
}

// A failed conversion leaves the receiver in sync mode.
TEST(AsyncMode, ConversionNeedsARuntime) {
  UdpReceiver rx = loopback_receiver();
  auto s = rx.convert_to_async();
  ASSERT_FALSE(s);
  EXPECT_FALSE(rx.is_async());
}

TEST(AsyncMode, ConversionLogsOnceAndKeepsTheBoundAddressAndDescriptorCount) {
  // Running in a forked child keeps the logger set up and the descriptor counts apart from the
  // other tests; a null filter unsets HALVEX_LOG.
  const std::string out = halvex::test::stderr_of_child(nullptr, [] {
    halvex::log::init();
    halvex::Runtime rt(1);
    auto enter = rt.enter();
    // Converting this first receiver makes the runtime open its own descriptors now, so they are
    // not counted in the difference measured for `rx`.
    UdpReceiver warm_up = loopback_receiver();  // the runtime opens its I/O driver on first use
    (void)warm_up.convert_to_async();
    UdpReceiver rx = loopback_receiver();
    const auto before = rx.local_address()->to_string();
    const int fds = halvex::test::open_fd_count();
    // The second call on an already async receiver has to succeed too, and by the log check below
    // it logs nothing.
    const bool first = rx.convert_to_async().ok();
    const bool second = rx.convert_to_async().ok();
    const int converted = halvex::test::open_fd_count() - fds;
    const bool same_address = rx.local_address()->to_string() == before;
    { UdpReceiver released = std::move(rx); }
    // The child reports its results as one line of 0/1 and count values, and the parent searches
    // its stderr for that line.
    fprintf(stderr, "results %d %d same-address %d fds %d after release %d\n", first, second, same_address, converted,
            halvex::test::open_fd_count() - fds);
  });
  // One line per receiver converted; the repeated call on `rx` logs nothing.
  EXPECT_EQ(halvex::test::count(out, "INFO  udp_base::udp_receiver] Converted receiver to async mode\n"), 2) << out;
  // The duplicate replaces the first descriptor; the one more is the epoll
  // instance the socket is waited on through. Releasing closes both.
  EXPECT_NE(out.find("results 1 1 same-address 1 fds 1 after release -1\n"), std::string::npos) << out;
}

TEST(AsyncReceive, ReceivesEveryDatagramInOrder) {
  halvex::Runtime rt(2);
  UdpReceiver rx = loopback_receiver();
  ASSERT_TRUE(rt.run_inside([&] { return rx.convert_to_async(); }));
  const std::uint16_t port = rx.local_address()->port();
  // A sleep after every 50 sends means some receives find data already queued and others have to
  // suspend.
  constexpr int kCount = 300;  // more than the receive budget between yields
  std::vector<int> got;
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(8);
    while (static_cast<int>(got.size()) < kCount) {
      auto n = co_await rx.receive_into_async(buf);
      if (!n) throw std::runtime_error(n.error().message());
      // Each datagram carries its index as two little-endian bytes. An empty datagram is recorded
      // as -1 so that it fails the order check.
      got.push_back(*n == 0 ? -1 : buf[0] | (buf[1] << 8));
    }
  });
  PlainSocket peer;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(
        peer.send_to("127.0.0.1", port, {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)}));
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // both: waiting and ready paths
  }
  ASSERT_TRUE(task.wait_for(10s)) << "received " << got.size();
  EXPECT_EQ(task.error_text(), "");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  // The received values must be exactly 0..299 in sending order.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(AsyncReceive, EmptyDatagramAndTruncation) {
  halvex::Runtime rt(1);
  UdpReceiver rx = loopback_receiver();
  ASSERT_TRUE(rt.run_inside([&] { return rx.convert_to_async(); }));
  PlainSocket peer;
  ASSERT_TRUE(peer.send_to("127.0.0.1", rx.local_address()->port(), {}));
  // Both datagrams are queued before the task starts. The 6-byte one meets a 4-byte buffer and
  // reports 4, the number of bytes copied.
  ASSERT_TRUE(peer.send_to("127.0.0.1", rx.local_address()->port(), {1, 2, 3, 4, 5, 6}));
  std::vector<std::size_t> lengths;
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(4);
    for (int i = 0; i < 2; ++i) lengths.push_back(*co_await rx.receive_into_async(buf));
  });
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 4}));
}

TEST(AsyncReceive, CancellingTheTaskEndsAWaitingReceive) {
  halvex::Runtime rt(2);
  // Held in a shared_ptr so the receiver lives as long as the coroutine frame that captures it by
  // value.
  auto rx = std::make_shared<UdpReceiver>(loopback_receiver());
  ASSERT_TRUE(rt.run_inside([&] { return rx->convert_to_async(); }));
  std::atomic<bool> waiting{false};
  auto task = rt.spawn([rx, &waiting]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16);
    waiting = true;
    (void)co_await rx->receive_into_async(buf);
  });
  while (!waiting) std::this_thread::yield();
  // The pause gives the coroutine time to suspend inside the receive. No datagram is ever sent, so
  // it can end only by cancellation.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.finished());
  task.cancel();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(task.ended_by_cancellation());
}

TEST(BatchReceive, KeepsOrderLengthAndReceiveTimes) {
  halvex::Runtime rt(1);
  UdpReceiver rx = loopback_receiver();
  ASSERT_TRUE(rt.run_inside([&] { return rx.convert_to_async(); }));
  // Kernel timestamps may be unavailable; the ordering checks hold either way and the strict check
  // below runs only when they are enabled.
  const bool kernel_stamps = rx.enable_receive_timestamps().ok();
  PlainSocket peer;
  const auto before = std::chrono::system_clock::now();
  // Datagram i is i·2 bytes long and filled with i, so lengths 2 to 12 are sent and the last two
  // exceed the 8-byte slots.
  for (std::uint8_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(peer.send_to("127.0.0.1", rx.local_address()->port(), std::vector<std::uint8_t>(i * 2u, i)));
  }
  std::this_thread::sleep_for(5ms);
  halvex::DatagramBatch batch(4, 8);
  std::vector<std::pair<std::size_t, std::uint8_t>> seen;
  std::vector<bool> truncated;
  std::vector<std::chrono::system_clock::time_point> times;
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    // With 4 slots, the six queued datagrams need at least two batches.
    while (seen.size() < 6) {
      auto n = co_await rx.receive_batch_async(batch);
      if (!n) throw std::runtime_error(n.error().message());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        seen.emplace_back(batch.datagram(i).size(), batch.datagram(i)[0]);
        truncated.push_back(batch.truncated(i));
        times.push_back(batch.receive_time(i));
      }
    }
  });
  ASSERT_TRUE(task.wait_for(5s)) << task.error_text();
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].second, i + 1);
    // For example, the fifth datagram has 10 bytes: 8 are kept and it is marked truncated.
    EXPECT_EQ(seen[i].first, std::min<std::size_t>((i + 1) * 2, 8));
    EXPECT_EQ(truncated[i], (i + 1) * 2 > 8);
    EXPECT_GE(times[i], before - 1s);
    EXPECT_LE(times[i], after + 1s);
    if (i > 0) {
      EXPECT_GE(times[i], times[i - 1]);
    }
  }
  if (kernel_stamps) {
    EXPECT_LT(times[0], times[5] + 1ms);
  }
}

}  // namespace

// Waiting first must never miss data: neither what was queued before the
// wait nor what arrived while nobody was waiting (the socket is only watched
// during a wait). Each round leaves datagrams behind unread, sleeps while
// more arrive, then waits first.
TEST(BatchReceive, WaitingFirstFindsWhatArrivedWhileNotWaiting) {
  halvex::Runtime rt(1);
  UdpReceiver rx = loopback_receiver();
  ASSERT_TRUE(rt.run_inside([&] { return rx.convert_to_async(); }));
  PlainSocket peer;
  const std::uint16_t port = rx.local_address()->port();
  std::atomic<int> sent{0};
  // Tells the sender thread which round the coroutine has reached, so the three sends of round r
  // happen while the coroutine is not waiting.
  std::atomic<int> round{0};
  // Two slots against three datagrams per round mean each wait leaves at least one datagram
  // unread, which the next round must still find.
  halvex::DatagramBatch batch(2, 8);
  int received = 0;
  auto task = rt.spawn([&]() -> asio::awaitable<void> {
    for (int r = 0; r < 50; ++r) {
      round = r;
      // Nothing is read during this pause; the sender adds three datagrams.
      while (sent.load() < 3 * (r + 1)) co_await halvex::sleep_for(1ms);
      auto n = co_await rx.receive_batch_async(batch, /*wait_first=*/true);
      if (!n) throw std::runtime_error(n.error().message());
      received += static_cast<int>(*n);
    }
    // The rest is still queued: drain it, waiting first each time.
    while (received < sent.load()) {
      auto n = co_await rx.receive_batch_async(batch, /*wait_first=*/true);
      if (!n) throw std::runtime_error(n.error().message());
      received += static_cast<int>(*n);
    }
  });
  for (int r = 0; r < 50; ++r) {
    while (round.load() < r && !task.finished()) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send_to("127.0.0.1", port, {static_cast<std::uint8_t>(r)}));
    sent += 3;
  }
  // A wait that missed queued data would never complete, and the 5 s limit turns that into a
  // failure.
  ASSERT_TRUE(task.wait_for(5s)) << "a wait missed queued data";
  EXPECT_EQ(task.error_text(), "");
  EXPECT_EQ(received, 150);
}

// A socket that can no longer be watched is an error, not an endless wait
// or a spin.
TEST(ReadinessGate, ASocketClosedUnderTheGateIsAnError) {
  halvex::Runtime rt(1);
  // The socket is non-blocking and close-on-exec and is never bound; the gate only watches it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  auto gate = halvex::ReadinessGate::create(rt.io_context(), fd);
  ASSERT_TRUE(gate.ok());
  ::close(fd);  // the kernel drops it from the gate's epoll set
  std::string error;
  auto task = rt.spawn_on(rt.io_context(), [&]() -> asio::awaitable<void> {
    // The wait has to end with the errno text instead of suspending forever.
    halvex::Status ready = co_await gate->wait_readable();
    error = ready.ok() ? "ready" : ready.error().message();
  });
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(error, "Bad file descriptor (os error 9)");
}
