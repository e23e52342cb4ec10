// The receive loop. Datagrams are taken several per system call, each with
// its own kernel receive time, and handled one by one in arrival order.
#include "peltra/receiver/receive_task.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <asio/this_coro.hpp>

#include "log/log.h"
#include "peltra/receiver/channel_sink.h"
#include "peltra/receiver/paced_receive.h"
#include "runtime/runtime.h"
#include "udp/datagram_batch.h"

namespace halvex::peltra {

namespace {

// No datagram is longer than this, so a larger receive buffer would only waste memory.
constexpr std::size_t kLargestDatagram = 65536;

}  // namespace

asio::awaitable<void> run_receive_task(ReceiveTaskContext context) {
  const UdpReceiver& socket = *context.socket;
  PacedReceive reads(socket, co_await asio::this_coro::executor);

  const std::size_t slot_size = std::min(context.recv_buffer_size, kLargestDatagram);
  DatagramBatch received(receive_slots(slot_size), slot_size);

  ChannelSink sink(context.sender);
  DatagramHandler handler(context.rules, context.counters, context.sensor_state, sink);
  UdpSender* const mirror = context.mirror.get();
  Timestamp receive_time;

  for (;;) {
    Result<std::size_t> count = co_await reads.next(received);
    if (!count) {
      // Logged at Error by the task's wrapper (log_failure), with everything else that ends it.
      throw std::runtime_error(fmt::format("Error receiving UDP packet: {}", count.error().message()));
    }
    const std::uint64_t accepted_before = handler.batches_accepted();
    for (std::size_t i = 0; i < received.size(); ++i) {
      const std::span<const std::uint8_t> datagram = received.datagram(i);
      // Mirrored unchanged and before parsing, whatever it holds; a failed
      // send must not disturb the stream.
      if (mirror != nullptr) (void)mirror->send(datagram);
      receive_time.set_from_systemtime(received.receive_time(i));
      if (!handler.handle(datagram, receive_time)) {
        HLOG_INFO(kReceiverLogTarget, "Receiver loop exiting cleanly due to downstream disconnect");
        co_return;
      }
    }
    // Batches were handed over: let the consumer's wake-up, queued on the
    // runtime, run before more datagrams are taken. On a busy machine this
    // thread may be the only one the system lets run for a while, and the
    // channel would otherwise fill up with no one draining it.
    if (handler.batches_accepted() != accepted_before) co_await yield_now();
  }
}

}  // namespace halvex::peltra
