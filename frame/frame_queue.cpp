// The bounded frame queue.
#include "frame/frame_queue.h"

#include <algorithm>
#include <utility>

namespace halvex {

namespace {
void clear_keeping_capacity(HalvexFrameWrapper& frame) noexcept {
  frame.points.clear();
  frame.config.full_config.clear();
  frame.header = HalvexHeaderWrapper{};
}
}  // namespace

// depth_ is fixed here, so counts_.depth matches ring_.size() for the queue's whole life.
FrameQueue::FrameQueue(std::size_t depth) : ring_(std::max<std::size_t>(depth, 1)) { counts_.depth = ring_.size(); }

bool FrameQueue::push(HalvexFrameWrapper& frame, std::uint32_t stream_index) {
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint32_t index = stream_index;
    // A lower or equal index is a restarted sensor, not a gap.
    if (last_pushed_index_ && index > *last_pushed_index_ + 1u) counts_.index_gaps += index - *last_pushed_index_ - 1u;
    last_pushed_index_ = index;
    if (size_ == ring_.size()) {
      // Full: the new frame takes the oldest one's place.
      std::swap(ring_[head_], frame);
      head_ = (head_ + 1) % ring_.size();
      ++counts_.overflowed;
      dropped = true;
    } else {
      std::swap(ring_[(head_ + size_) % ring_.size()], frame);
      ++size_;
    }
    ++counts_.pushed;
  }
  // This runs outside the lock, so the consumer is not held up. frame now holds the storage
  // swapped out of the ring.
  clear_keeping_capacity(frame);
  return dropped;
}

bool FrameQueue::try_pop(HalvexFrameWrapper& target) {
  std::lock_guard lock(mutex_);
  if (size_ == 0) return false;
  // target's old frame now sits just past the waiting range, and the push that reaches this slot
  // swaps it to the producer.
  std::swap(ring_[head_], target);
  head_ = (head_ + 1) % ring_.size();
  --size_;
  ++counts_.popped;
  return true;
}

FrameQueueCounts FrameQueue::counts() const {
  std::lock_guard lock(mutex_);
  FrameQueueCounts counts = counts_;
  counts.waiting = size_;
  return counts;
}

}  // namespace halvex
