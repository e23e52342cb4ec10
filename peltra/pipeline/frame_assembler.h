// The last pipeline stage and its consumer: FrameAssembler collects the
// points between two frame ends into a HalvexFrameWrapper and publishes it
// into a latest-frame slot (the default) or a bounded frame queue, whichever
// the consumer asked for; FrameReader, on the caller's thread, takes frames
// out of it.
//
// The slot keeps only the newest frame: a slow reader loses frames (counted
// and logged at its next take) and never delays the pipeline. The queue
// (frame/frame_queue.h) keeps every frame in order up to its depth, for
// recorders and analysis loops; when full it drops the oldest, counted.
// Either way frames change hands by swapping, never by copying: the reader
// swaps the published frame with its target, and the assembler recycles
// whatever comes back (the reader's old frame or a dropped one) as its next
// frame, so the point arrays keep their capacity from frame to frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/units.h"
#include "frame/frame_queue.h"
#include "frame/point.h"
#include "frame/wrappers.h"
#include "log/rate_limit.h"
#include "peltra/pipeline/message.h"

namespace halvex::peltra {

struct FrameAssemblerConfig {
  bool filter_invalid_points = true;  // keep only points whose reason is Valid
};

// Shared between an assembler and its one reader. Frames leave by swapping,
// so the slot is empty once read; the points client's CopyingFrameSlot
// instead keeps its frame and copies it out to any number of readers.
struct SwappingFrameSlot {
  std::mutex mutex;
  HalvexFrameWrapper frame;  // guarded by mutex
  bool has_frame = false;    // guarded by mutex: a published frame is waiting
  std::atomic<std::uint64_t> published{0};
};

// How the assembler hands frames to its reader.
struct FrameHandover {
  // 0: the latest-frame slot; otherwise a FrameQueue holding this many frames.
  std::size_t queue_depth = 0;

  static FrameHandover latest_frame() noexcept { return {}; }
  static FrameHandover queue(std::size_t depth = kDefaultFrameQueueDepth) noexcept { return {depth == 0 ? 1 : depth}; }
  bool queued() const noexcept { return queue_depth > 0; }
};

class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<SwappingFrameSlot> slot) : slot_(std::move(slot)) {}
  explicit FrameReader(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}

  // Moves the next frame into `target` (its old content is handed back for
  // reuse) and returns true: from the slot the newest unread frame, from the
  // queue the oldest waiting one. Returns false, leaving `target` untouched,
  // when no frame is waiting.
  bool try_update_latest(HalvexFrameWrapper& target);

  std::uint64_t frames_read() const noexcept { return frames_read_; }
  // Frames the slot replaced before they were taken (always 0 with a queue,
  // which counts its own drops in queue_counts()).
  std::uint64_t frames_dropped() const noexcept { return frames_dropped_; }
  std::uint64_t frames_published() const noexcept { return queue_ ? queue_->counts().pushed : slot_->published.load(); }
  // The queue's counters; nothing for the latest-frame slot.
  std::optional<FrameQueueCounts> queue_counts() const {
    if (!queue_) return std::nullopt;
    return queue_->counts();
  }

 private:
  std::shared_ptr<SwappingFrameSlot> slot_;  // one of the two is set
  std::shared_ptr<FrameQueue> queue_;
  std::uint64_t last_seen_ = 0;
  std::uint64_t frames_read_ = 0;
  std::uint64_t frames_dropped_ = 0;
};

class FrameAssembler {
 public:
  // The assembler and its reader, sharing a new empty slot or queue.
  static std::pair<FrameAssembler, FrameReader> create(bool filter_invalid_points,
                                                       FrameHandover handover = FrameHandover::latest_frame());

  FrameAssembler(FrameAssembler&&) noexcept = default;
  FrameAssembler& operator=(FrameAssembler&&) noexcept = default;
  // Logs the totals (a moved-from assembler logs nothing). A frame still
  // being built is discarded.
  ~FrameAssembler();

  void process(const PipelineMessage& message);

  std::uint64_t frames_assembled() const noexcept { return frames_assembled_; }
  std::uint64_t points_assembled() const noexcept { return points_assembled_; }

 private:
  FrameAssembler(std::shared_ptr<SwappingFrameSlot> slot, std::shared_ptr<FrameQueue> queue,
                 bool filter_invalid_points);
  void start_frame(const PointBlock& first);
  void add_block(const PointBlock& block);
  void publish(std::uint32_t stream_index);

  std::shared_ptr<SwappingFrameSlot> slot_;  // one of the two is set
  std::shared_ptr<FrameQueue> queue_;
  log::RateLimit overflow_warnings_;
  HalvexFrameWrapper frame_;
  PointConverter converter_;
  std::uint64_t frames_assembled_ = 0;
  std::uint64_t points_assembled_ = 0;
  std::uint32_t next_frame_index_ = 0;
  bool filter_invalid_points_ = true;
  bool in_progress_ = false;
};

}  // namespace halvex::peltra
