// A bounded queue of completed frames, for consumers that need every frame in
// order (a recorder, an export, a loop doing analysis) rather than only the
// newest one, which is what the latest-frame slots give.
//
// One producer pushes, one consumer at a time pops. Frames change hands by
// swapping: the queue's storage is a ring of `depth` frames allocated once,
// and whatever a push or pop swaps out of the ring goes back to the other
// side for refilling, so the point arrays keep their capacity and nothing is
// allocated per frame once every ring place has held a frame of full size.
// Memory therefore stays within depth + 2 frames (the ring, the producer's
// frame being built and the consumer's frame).
//
// When the queue is full the oldest waiting frame is dropped and the new one
// kept: a consumer that falls behind for longer than the queue rides out
// loses the frames it would have reached last, resumes close to the live
// stream, and every frame so dropped is counted (`overflowed`). Frame indices
// that jump forward between two pushes are counted too (`index_gaps`): those
// frames were lost before they reached the queue (datagrams missing on the
// wire), not by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "frame/wrappers.h"

namespace halvex {

// Ten frames a second at the sensor's default of 6144 ramps per frame: 16
// frames ride out 1.6 s of a stalled consumer.
inline constexpr std::size_t kDefaultFrameQueueDepth = 16;

struct FrameQueueCounts {
  std::uint64_t pushed = 0;      // frames handed to the queue
  std::uint64_t popped = 0;      // frames handed to the consumer
  std::uint64_t overflowed = 0;  // oldest frames dropped because the queue was full
  std::uint64_t index_gaps = 0;  // frames missing between two pushed frame indices
  std::size_t waiting = 0;       // frames in the queue now
  std::size_t depth = 0;
  bool operator==(const FrameQueueCounts&) const = default;
};

class FrameQueue {
 public:
  // `depth` of 0 is taken as 1: a queue that can hold nothing would drop all.
  explicit FrameQueue(std::size_t depth);

  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Appends `frame`, dropping the oldest waiting frame when full. `frame` is
  // left empty, holding the storage of a frame the consumer gave back (or of
  // the dropped one) so the producer can refill it without allocating.
  // True when a waiting frame was dropped to make room.
  bool push(HalvexFrameWrapper& frame) { return push(frame, frame.header.frame_index); }
  // The same, judging gaps by `stream_index` instead of the frame's label,
  // for a producer whose labels may differ from the stream's own count.
  bool push(HalvexFrameWrapper& frame, std::uint32_t stream_index);

  // Swaps the oldest waiting frame into `target`; `target`'s old content
  // goes back into the ring for reuse. False, `target` untouched, when empty.
  bool try_pop(HalvexFrameWrapper& target);

  FrameQueueCounts counts() const;
  std::size_t depth() const noexcept { return ring_.size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<HalvexFrameWrapper> ring_;  // guarded by mutex_, as is all below
  std::size_t head_ = 0;                  // the oldest waiting frame
  std::size_t size_ = 0;
  std::optional<std::uint32_t> last_pushed_index_;
  FrameQueueCounts counts_;
};

}  // namespace halvex
