// Sequence gaps in a captured sensor stream: the DSP and heartbeat datagrams
// carry separate 16-bit sequence IDs; a capture counts what is missing
// between consecutive IDs of each kind, as the receiver does, without
// parsing the payload. Other datagrams are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace halvex::capture {

class SequenceGaps {
 public:
  void observe(std::span<const std::uint8_t> datagram) noexcept;

  std::uint64_t missing() const noexcept { return missing_; }
  std::uint64_t duplicates() const noexcept { return duplicates_; }

 private:
  std::optional<std::uint16_t> last_[2];  // DSP, heartbeat
  std::uint64_t missing_ = 0;
  std::uint64_t duplicates_ = 0;
};

}  // namespace halvex::capture
