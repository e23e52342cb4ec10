// The last pipeline stage and its consumer: FrameAssembler collects the
// points between two frame ends into a HalvexFrameWrapper and publishes it
// into a latest-frame slot; FrameReader, on the caller's thread, takes the
// newest unread frame out of that slot.
//
// Only the newest frame is kept: a slow reader loses frames (counted and
// logged at its next take) and never delays the pipeline. Frames change
// hands by swapping, never by copying: the reader swaps the published frame
// with its target, and the assembler recycles whatever the slot gives back
// (the reader's old frame or a replaced one) as its next frame, so the point
// arrays keep their capacity from frame to frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/units.h"
#include "frame/point.h"
#include "frame/wrappers.h"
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

class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<SwappingFrameSlot> slot) : slot_(std::move(slot)) {}

  // Moves the newest unread frame into `target` (its old content is handed
  // back to the slot for reuse) and returns true; returns false, leaving
  // `target` untouched, when no unread frame is waiting.
  bool try_update_latest(HalvexFrameWrapper& target);

  std::uint64_t frames_read() const noexcept { return frames_read_; }
  std::uint64_t frames_dropped() const noexcept { return frames_dropped_; }
  std::uint64_t frames_published() const noexcept { return slot_->published.load(); }

 private:
  std::shared_ptr<SwappingFrameSlot> slot_;
  std::uint64_t last_seen_ = 0;
  std::uint64_t frames_read_ = 0;
  std::uint64_t frames_dropped_ = 0;
};

class FrameAssembler {
 public:
  // The assembler and its reader, sharing a new empty slot.
  static std::pair<FrameAssembler, FrameReader> create(bool filter_invalid_points);

  FrameAssembler(FrameAssembler&&) noexcept = default;
  FrameAssembler& operator=(FrameAssembler&&) noexcept = default;
  // Logs the totals (a moved-from assembler logs nothing). A frame still
  // being built is discarded.
  ~FrameAssembler();

  void process(const PipelineMessage& message);

  std::uint64_t frames_assembled() const noexcept { return frames_assembled_; }
  std::uint64_t points_assembled() const noexcept { return points_assembled_; }

 private:
  FrameAssembler(std::shared_ptr<SwappingFrameSlot> slot, bool filter_invalid_points);
  void start_frame(const PointBlock& first);
  void add_block(const PointBlock& block);
  void publish();

  std::shared_ptr<SwappingFrameSlot> slot_;
  HalvexFrameWrapper frame_;
  PointConverter converter_;
  std::uint64_t frames_assembled_ = 0;
  std::uint64_t points_assembled_ = 0;
  std::uint32_t next_frame_index_ = 0;
  bool filter_invalid_points_ = true;
  bool in_progress_ = false;
};

}  // namespace halvex::peltra
