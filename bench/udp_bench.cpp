// Datagrams per second through UdpReceiver::receive_into_async on loopback,
// against a bare non-blocking recvfrom + epoll loop in the same run.
//
// Each iteration queues a burst of datagrams in the socket first (untimed),
// then times only draining it: both sides read the same queued datagrams, so
// the figure is the cost of the receive path itself. The async side is timed
// inside its task, without the hand-off to the runtime.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/runtime.h"
#include "udp/udp_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every datagram the burster sends is this many bytes, so it fits whole in the 1500-byte receive
// buffers and in the buffer that burst_size reads into.
constexpr std::size_t kDatagramSize = 64;

// Sends bursts of small datagrams to one loopback port.
class Burster {
 public:
  // All datagrams carry the same 64 bytes of one fixed value; receivers count datagrams and never
  // check their content.
  explicit Burster(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), payload_(kDatagramSize, 0x5a) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Burster() { ::close(fd_); }

  // Sends exactly `count` datagrams with sendmmsg, in chunks of at most 64. All headers point at
  // the same target and the same single iovec, so one payload buffer serves every message. Because
  // sendmmsg may send fewer than asked, `count` drops by the number it reports; for example, 150
  // goes out as 64, 64 and 22.
  void send(std::size_t count) {
    constexpr std::size_t kChunk = 64;
    std::vector<mmsghdr> headers(kChunk);
    iovec iov{payload_.data(), payload_.size()};
    for (auto& h : headers) {
      h = {};
      h.msg_hdr.msg_name = &target_;
      h.msg_hdr.msg_namelen = sizeof target_;
      h.msg_hdr.msg_iov = &iov;
      h.msg_hdr.msg_iovlen = 1;
    }
    while (count > 0) {
      const int n = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(std::min(count, kChunk)), 0);
      // A call that sent nothing retries the same chunk without lowering the count.
      if (n <= 0) continue;
      count -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  sockaddr_in target_{};
  std::vector<std::uint8_t> payload_;
};

// Reads back the port the kernel picked when the socket was bound to port 0.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void grow_receive_buffer(int fd) {
  // Requests 8 << 20 = 8388608 bytes of receive buffer so that a large burst can sit queued; the
  // kernel may grant less.
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// How many datagrams of one burst the socket holds without dropping any,
// with a margin: the burst size of every iteration.
std::size_t burst_size(int fd, Burster& burster) {
  // Floods 20000 datagrams, then drains with non-blocking recv until it fails; the count is what
  // the queue held, and the rest were dropped.
  burster.send(20000);
  std::uint8_t buf[kDatagramSize];
  std::size_t held = 0;
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++held;
  // Keeps 70% of what fit, and never fewer than 16. For example, 12000 held gives bursts of 8400,
  // which leaves room so no datagram of a burst is dropped and each drain loop can reach its
  // count.
  return std::max<std::size_t>(16, held * 7 / 10);
}

// Baseline: a non-blocking socket on loopback port 0, read with recvfrom until a read fails, then
// parked in epoll_wait until it is readable again.
void BM_BareRecvfromEpoll(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  grow_receive_buffer(fd);
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  Burster burster(port_of(fd));
  const std::size_t burst = burst_size(fd, burster);

  std::uint8_t buf[1500];
  // Each burst is queued before the clock starts, so only the drain is timed; with UseManualTime
  // the reported time is the sum of the SetIterationTime values.
  for (auto _ : state) {
    burster.send(burst);
    const auto start = Clock::now();
    std::size_t received = 0;
    while (received < burst) {
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
      if (n >= 0) {
        benchmark::DoNotOptimize(buf[0]);
        ++received;
        continue;
      }
      // Any failed recvfrom leads here, and the 1000 ms timeout bounds each wait before the read
      // is retried.
      epoll_event out{};
      ::epoll_wait(ep, &out, 1, 1000);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // items_per_second comes from this: iterations × burst over the summed manual time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  state.counters["burst"] = static_cast<double>(burst);
  ::close(ep);
  ::close(fd);
}

// kBatched chooses at compile time between one datagram per await and receive_batch_async into a
// batch of 64 slots of 1500 bytes, whose returned count is added to the total.
template <bool kBatched>
void BM_ReceiveAsync(benchmark::State& state) {
  halvex::Runtime runtime(1);
  auto rx = halvex::UdpReceiver::create(halvex::UnicastReceiverConfig{"127.0.0.1:0"});
  if (!rx || !runtime.run_inside([&] { return rx->convert_to_async(); }).ok()) {
    state.SkipWithError("no receiver");
    return;
  }
  grow_receive_buffer(rx->native_handle());
  Burster burster(rx->local_address()->port());
  const std::size_t burst = burst_size(rx->native_handle(), burster);

  std::vector<std::uint8_t> buf(1500);
  halvex::DatagramBatch batch(64, 1500);
  for (auto _ : state) {
    burster.send(burst);
    double seconds = 0;
    // The clock starts inside the task, so spawning and scheduling stay out of the figure;
    // `seconds` is captured by reference and read only after task.wait().
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      std::size_t received = 0;
      while (received < burst) {
        if constexpr (kBatched) {
          auto n = co_await rx->receive_batch_async(batch);
          // Throwing lets the error surface through task.exception(), which ends the run with its
          // text.
          if (!n) throw std::runtime_error(n.error().message());
          benchmark::DoNotOptimize(batch.datagram(0)[0]);
          received += *n;
        } else {
          auto n = co_await rx->receive_into_async(buf);
          if (!n) throw std::runtime_error(n.error().message());
          benchmark::DoNotOptimize(buf[0]);
          ++received;
        }
      }
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    task.wait();
    if (task.exception()) {
      state.SkipWithError(task.error_text().c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  state.counters["burst"] = static_cast<double>(burst);
}

BENCHMARK(BM_BareRecvfromEpoll)->UseManualTime();
BENCHMARK_TEMPLATE(BM_ReceiveAsync, false)->Name("BM_ReceiveIntoAsync")->UseManualTime();
BENCHMARK_TEMPLATE(BM_ReceiveAsync, true)->Name("BM_ReceiveBatchAsync")->UseManualTime();

// After console output, records each run's items_per_second by benchmark name for the summary in
// main.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The "/manual_time" suffix is how UseManualTime benchmarks are named. When the baseline did not
  // run, this lookup inserts a zero entry, and the ratios are then left out.
  const double bare = reporter.rates["BM_BareRecvfromEpoll/manual_time"];
  std::printf("\n");
  for (const auto& [name, rate] : reporter.rates) {
    std::printf("%-36s %12.0f datagrams/s", name.c_str(), rate);
    if (bare > 0) std::printf("  %.2fx bare recvfrom+epoll", rate / bare);
    if (bare > 0 && name.starts_with("BM_ReceiveIntoAsync")) {
      // Only the unbatched async path is held to 0.7× the bare loop; for example, 2.1M against
      // 3.0M gives 0.70, which meets it.
      std::printf("%s", rate / bare >= 0.7 ? "  [target 0.7x met]" : "  [BELOW 0.7x TARGET]");
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
