// Configuration of the sensor receiver: where the stream comes from and how
// it is batched for the pipeline. Plain data, readable without the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "udp/config.h"

namespace halvex::peltra {

// The largest batch worth having: every ramp of the longest frame (ramp
// counts are 16-bit) plus its heartbeat.
inline constexpr std::size_t kMaxBatchSize = 65536;
// UDP carries no longer datagram, so a larger buffer could never fill.
inline constexpr std::size_t kMaxRecvBufferSize = 65536;
// What a full channel may hold, all batches together: about 16 of the
// longest frames, a few hundred megabytes.
inline constexpr std::size_t kMaxQueuedMessages = std::size_t{1} << 20;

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
  // channel capacity (each with its lower, then its upper bound).
  Status validate() const;

  bool operator==(const ReceiverConfig&) const = default;
};

}  // namespace halvex::peltra
