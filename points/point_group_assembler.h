// The work of the points client's receive task for one datagram: decode the
// PointGroup, count it and its sequence gaps, pass it through the handler,
// cut frames where the frame index changes and publish each completed frame
// into the client's latest-frame slot or, when the consumer asked for every
// frame, its frame queue.
//
// Kept free of sockets and of the async runtime, so that it can be driven by
// the receive task, by tests and by benchmarks alike.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "frame/frame_queue.h"
#include "frame/limits.h"
#include "frame/wrappers.h"
#include "log/rate_limit.h"
#include "points/copying_frame_slot.h"
#include "points/point_group_handler.h"

namespace halvex::points {

// Counters shared between the receive task and the client.
struct GroupCounters {
  std::atomic<std::uint64_t> processed{0};  // PointGroup messages decoded
  std::atomic<std::uint64_t> dropped{0};    // groups missing according to the sequence numbers
};

struct AssemblerOptions {
  bool filter_points = true;    // keep only valid points
  bool use_msg_stamps = false;  // frame time from the group header instead of the system clock
  std::size_t max_frame_points = kMaxFramePoints;
};

class PointGroupAssembler {
 public:
  // `handler`, `slot` and `counters` must outlive the assembler.
  PointGroupAssembler(PointGroupHandler& handler, CopyingFrameSlot& slot, GroupCounters& counters,
                      AssemblerOptions options);
  // The same, publishing into `queue` (which must outlive the assembler).
  PointGroupAssembler(PointGroupHandler& handler, FrameQueue& queue, GroupCounters& counters, AssemblerOptions options);

  // Handles one datagram. Datagrams that do not decode as a PointGroup, and
  // groups of any other message type, are skipped without a trace.
  void on_datagram(std::span<const std::uint8_t> datagram);

  // Handles one decoded group of message type PointGroup.
  void on_group(const PointGroupWrapper& group);

  // The frame being built (for inspection).
  const HalvexFrameWrapper& frame_in_progress() const noexcept { return frame_; }

 private:
  void check_sequence(std::uint32_t sequence);
  void on_frame_index(const PointGroupWrapper& group);
  void append_points(const PointGroupWrapper& group);
  void publish();

  PointGroupHandler& handler_;
  CopyingFrameSlot* slot_ = nullptr;  // one of the two is set
  FrameQueue* queue_ = nullptr;
  GroupCounters& counters_;
  AssemblerOptions options_;

  PointGroupWrapper decoded_;  // reused for every datagram
  HalvexFrameWrapper frame_;
  std::optional<std::uint32_t> frame_index_;
  std::optional<std::uint32_t> last_sequence_;
  bool seen_first_boundary_ = false;
  bool frame_overflowed_ = false;  // points beyond max_frame_points were left out
  // The sender decides how often these fire: rate-limited.
  log::RateLimit drop_warnings_;
  log::RateLimit version_warnings_;
  log::RateLimit overflow_warnings_;
};

}  // namespace halvex::points
