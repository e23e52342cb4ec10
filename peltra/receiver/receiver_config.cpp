// Validation of the receiver configuration.
#include "peltra/receiver/receiver_config.h"

#include "peltra/contract/packet.h"

namespace halvex::peltra {

Status ReceiverConfig::validate() const {
  if (batch_size < 2) {
    return Error::format("batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got {}",
                         batch_size);
  }
  if (recv_buffer_size < kHealthDatagramSize) {
    return Error::format("recv_buffer_size must be at least {} bytes, got {}", kHealthDatagramSize,
                         recv_buffer_size);
  }
  if (channel_capacity < 1) {
    return Error::format(
        "channel_capacity must be at least 1 (a channel of capacity zero cannot be created), got {}",
        channel_capacity);
  }
  return success();
}

}  // namespace halvex::peltra
