// The points client's copying latest-frame slot.
#include "points/copying_frame_slot.h"

#include <utility>

#include "log/log.h"

namespace halvex::points {

namespace {
constexpr const char* kLogTarget = "points_client::points_client";
}

// Swaps rather than copies: the slot takes the caller's frame and hands back the one it replaces,
// whose buffers are emptied after the lock is released, so readers wait only for the swap. The
// published count is raised under its own mutex, taken after the slot mutex as the lock order
// requires.
void CopyingFrameSlot::publish(HalvexFrameWrapper& frame) {
  {
    std::lock_guard slot_lock(slot_mutex_);
    std::swap(frame_, frame);
    has_frame_ = true;
    consumed_ = false;
    std::lock_guard published_lock(published_mutex_);
    ++published_;
  }
  frame.points.clear();
  frame.config.full_config.clear();
  frame.header = HalvexHeaderWrapper{};
}

bool CopyingFrameSlot::try_update_latest(HalvexFrameWrapper& target) {
  std::lock_guard slot_lock(slot_mutex_);
  if (!has_frame_ || consumed_) return false;
  target = frame_;
  consumed_ = true;
  count_taken();
  return true;
}

std::optional<std::size_t> CopyingFrameSlot::move_latest_into(std::span<std::uint8_t> buffer) {
  std::lock_guard slot_lock(slot_mutex_);
  if (!has_frame_ || consumed_) return std::nullopt;
  Result<std::size_t> written = frame_.serialize_to_buffer(buffer);
  if (!written) {
    HLOG_WARN(kLogTarget, "Failed to serialize frame: {}", written.error().message());
    return std::nullopt;
  }
  consumed_ = true;
  count_taken();
  return *written;
}

void CopyingFrameSlot::count_taken() {
  std::lock_guard published_lock(published_mutex_);
  // Three publishes between takes leave published_ at 3, so one frame is read and 2 are counted as
  // dropped. A call that finds nothing new returns before reaching here, so the count keeps
  // growing until a frame is taken.
  if (published_ > 1) {
    const std::uint64_t replaced = published_ - 1;
    HLOG_WARN(kLogTarget, "Dropped {} frames since last read", replaced);
    frames_dropped_ += replaced;
  }
  published_ = 0;
  ++frames_read_;
}

}  // namespace halvex::points
