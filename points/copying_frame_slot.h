// The points client's latest-frame slot: the newest completed frame, handed
// from the receive task to the caller's thread. Readers copy the frame out
// (or serialise it), so it stays in the slot until the next one replaces it
// and any number of threads may read; the sensor client's SwappingFrameSlot
// instead swaps the frame out to its single reader.
//
// Lock order, on both sides: the slot mutex first, the published-counter
// mutex second. Neither is held across a wait; a reader holds the slot lock
// while it copies or serialises one frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "frame/wrappers.h"

namespace halvex::points {

class CopyingFrameSlot {
 public:
  // Makes `frame` the newest frame. `frame` is left empty, keeping the
  // capacity of the frame it replaced so the producer can refill it.
  void publish(HalvexFrameWrapper& frame);

  // Copies the newest unread frame into `target`; false when there is none.
  bool try_update_latest(HalvexFrameWrapper& target);

  // Serialises the newest unread frame into `buffer` and returns the number
  // of bytes written; nothing when there is no new frame or it does not fit
  // (the frame then stays available for a retry).
  std::optional<std::size_t> move_latest_into(std::span<std::uint8_t> buffer);

  std::uint64_t frames_read() const noexcept { return frames_read_.load(); }
  std::uint64_t frames_dropped() const noexcept { return frames_dropped_.load(); }

 private:
  // Counts a frame handed to the caller and the frames it replaced unread.
  // Called with the slot lock held.
  void count_taken();

  std::mutex slot_mutex_;
  HalvexFrameWrapper frame_;
  bool has_frame_ = false;
  bool consumed_ = false;

  std::mutex published_mutex_;
  std::uint64_t published_ = 0;  // frames published since the caller last took one

  std::atomic<std::uint64_t> frames_read_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
};

}  // namespace halvex::points
