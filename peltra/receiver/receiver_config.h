// Configuration of the sensor receiver: where the stream comes from and how
// it is batched for the pipeline. Plain data, readable without the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "udp/config.h"

namespace halvex::peltra {

struct ReceiverConfig {
  MulticastReceiverConfig multicast;
  // Most messages per batch before it is handed to the pipeline.
  std::size_t batch_size = 32;
  // Receive buffer per datagram; a longer datagram is cut to this size.
  std::size_t recv_buffer_size = 4096;
  // Batches the receiver-to-pipeline channel holds.
  std::size_t channel_capacity = 10;
  // Keep the sensor's timestamps instead of stamping the receive time.
  bool use_msg_timestamp = false;
  // Ramps per frame; when set and non-zero the batch is handed over after the
  // last ramp of every frame.
  std::optional<std::uint16_t> peaks_per_frame;

  static ReceiverConfig defaults() { return {}; }

  // The first rule broken, in a fixed order: batch size, buffer size,
  // channel capacity.
  Status validate() const;

  bool operator==(const ReceiverConfig&) const = default;
};

}  // namespace halvex::peltra
