// What the receiver hands to the pipeline: batches of DSP messages and
// heartbeats, in the order their datagrams arrived. Free of the async runtime
// so that any stage (and any parser build) can include it.
#pragma once

#include <variant>
#include <vector>

#include "peltra/contract/packet.h"

namespace halvex::peltra {

// One element of a batch. Alternative 0 is a DSP message (from a Dsp datagram
// or embedded in a heartbeat), alternative 1 a heartbeat.
using ReceiverMessage = std::variant<DspMessage, HealthMessage>;

inline bool is_heartbeat(const ReceiverMessage& message) noexcept {
  return std::holds_alternative<HealthMessage>(message);
}

// The unit of transfer through the receiver-to-pipeline channel, and the unit
// of loss when that channel is full.
using ReceiverBatch = std::vector<ReceiverMessage>;

}  // namespace halvex::peltra
