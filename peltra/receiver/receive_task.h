// The receive task: everything it owns, and the coroutine that runs it.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "peltra/receiver/datagram_handler.h"
#include "peltra/receiver/peltra_receiver.h"
#include "udp/udp_receiver.h"
#include "udp/udp_sender.h"

namespace halvex::peltra {

struct ReceiveTaskContext {
  std::unique_ptr<UdpReceiver> socket;  // async mode
  BatchingRules rules;
  std::size_t recv_buffer_size = 0;
  std::shared_ptr<ReceiverCounters> counters;
  BatchSender sender;
  std::shared_ptr<UdpSender> mirror;  // optional
  SharedSensorState sensor_state;     // optional
};

// Receives until the pipeline closes the channel (returns normally), a
// receive fails (throws with "Error receiving UDP packet: ...") or the task
// is cancelled. Ending releases the socket, the buffers and the sending end.
asio::awaitable<void> run_receive_task(ReceiveTaskContext context);

}  // namespace halvex::peltra
