// Validation of the receiver configuration: the lower bounds that make a
// receiver possible, and the upper bounds beyond which it could only fail
// later (an allocation the machine cannot make, a datagram UDP cannot carry).
#include "peltra/receiver/receiver_config.h"

#include "peltra/contract/packet.h"

namespace halvex::peltra {

Status ReceiverConfig::validate() const {
  if (batch_size < 2) {
    return Error::format("batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
                         batch_size);
  }
  if (batch_size > kMaxBatchSize) {
    return Error::format("batch_size must be at most {} (the ramps of a frame and its heartbeat), got {}",
                         kMaxBatchSize, batch_size);
  }
  if (recv_buffer_size < kHealthDatagramSize) {
    return Error::format("recv_buffer_size must be at least {} bytes, got {}", kHealthDatagramSize, recv_buffer_size);
  }
  if (recv_buffer_size > kMaxRecvBufferSize) {
    return Error::format("recv_buffer_size must be at most {} bytes (the largest UDP datagram), got {}",
                         kMaxRecvBufferSize, recv_buffer_size);
  }
  if (channel_capacity < 1) {
    return Error::format("channel_capacity must be at least 1 (a channel of capacity zero cannot be created), got {}",
                         channel_capacity);
  }
  // Divided rather than multiplied, so that no product can overflow.
  if (channel_capacity > kMaxQueuedMessages / batch_size) {
    return Error::format(
        "channel_capacity must be at most {} batches of {} messages (a full channel may hold {} messages), got {}",
        kMaxQueuedMessages / batch_size, batch_size, kMaxQueuedMessages, channel_capacity);
  }
  return success();
}

}  // namespace halvex::peltra
