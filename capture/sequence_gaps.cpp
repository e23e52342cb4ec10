// Per-kind sequence tracking of sensor datagrams.
#include "capture/sequence_gaps.h"

#include "peltra/contract/packet.h"

namespace halvex::capture {

namespace {
constexpr std::uint8_t kDspOpcode = 4;
constexpr std::uint8_t kHeartbeatOpcode = 5;
}  // namespace

void SequenceGaps::observe(std::span<const std::uint8_t> datagram) noexcept {
  int kind = -1;
  if (datagram.size() == peltra::kDspDatagramSize && datagram[0] == kDspOpcode) kind = 0;
  if (datagram.size() == peltra::kHealthDatagramSize && datagram[0] == kHeartbeatOpcode) kind = 1;
  if (kind < 0) return;
  const auto id = static_cast<std::uint16_t>(datagram[1] | (datagram[2] << 8));
  std::optional<std::uint16_t>& last = last_[kind];
  if (last) {
    if (id == *last) {
      ++duplicates_;
    } else {
      // Modulo 65536, as the receiver counts: an ID that goes back is a long gap.
      missing_ += static_cast<std::uint16_t>(id - *last - 1);
    }
  }
  last = id;
}

}  // namespace halvex::capture
