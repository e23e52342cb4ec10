// Frame assembler and latest-frame reader.
#include "peltra/pipeline/frame_assembler.h"

#include "frame/point.h"
#include "log/log.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_pipeline::frame_assembler";

void reset_frame(HalvexFrameWrapper& frame) noexcept {
  frame.points.clear();  // keeps the capacity for the next frame
  frame.header = HalvexHeaderWrapper{};
  frame.config.full_config.clear();
}
}  // namespace

bool FrameReader::try_update_latest(HalvexFrameWrapper& target) {
  if (queue_) {
    if (!queue_->try_pop(target)) return false;
    ++frames_read_;
    return true;
  }
  std::uint64_t published = 0;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->has_frame) return false;
    std::swap(slot_->frame, target);
    slot_->has_frame = false;
    // Read under the lock, so the count matches the frame just taken.
    published = slot_->published.load();
  }
  const std::uint64_t expected = last_seen_ + 1;
  if (published > expected) {
    const std::uint64_t dropped = published - expected;
    HLOG_WARN(kLogTarget, "Dropped {} frames since last read", dropped);
    frames_dropped_ += dropped;
  }
  last_seen_ = published;
  ++frames_read_;
  return true;
}

std::pair<FrameAssembler, FrameReader> FrameAssembler::create(bool filter_invalid_points, FrameHandover handover) {
  if (handover.queued()) {
    auto queue = std::make_shared<FrameQueue>(handover.queue_depth);
    return {FrameAssembler(nullptr, queue, filter_invalid_points), FrameReader(queue)};
  }
  auto slot = std::make_shared<SwappingFrameSlot>();
  return {FrameAssembler(slot, nullptr, filter_invalid_points), FrameReader(slot)};
}

FrameAssembler::FrameAssembler(std::shared_ptr<SwappingFrameSlot> slot, std::shared_ptr<FrameQueue> queue,
                               bool filter_invalid_points)
    : slot_(std::move(slot)),
      queue_(std::move(queue)),
      overflow_warnings_(kLogTarget, "Frame queue full"),
      filter_invalid_points_(filter_invalid_points) {}

FrameAssembler::~FrameAssembler() {
  if (!slot_ && !queue_) return;
  HLOG_INFO(kLogTarget, "FrameAssembler shutting down");
  HLOG_INFO(kLogTarget, "  Total frames assembled: {}", frames_assembled_);
  HLOG_INFO(kLogTarget, "  Total points assembled: {}", points_assembled_);
  if (queue_) {
    const FrameQueueCounts counts = queue_->counts();
    if (counts.overflowed > 0) HLOG_WARN(kLogTarget, "  Frames dropped by the full frame queue: {}", counts.overflowed);
  }
}

void FrameAssembler::start_frame(const PointBlock& first) {
  HalvexHeaderWrapper& h = frame_.header;
  h.timestamp_seconds = static_cast<std::int64_t>(first.timestamp_seconds);
  h.timestamp_nanoseconds = static_cast<std::int32_t>(first.timestamp_nanoseconds);
  h.frame_index = next_frame_index_;
  h.message_type = MessageType::HalvexFrame;
  h.device_type = DeviceType::Plt;
  h.device_number = 0;
  h.proto_version = PROTO_VERSION;
  h.api_version = API_VERSION;
  h.firmware_version = HalvexVersionWrapper{};
  h.hdl_version = HalvexVersionWrapper{};
  in_progress_ = true;
}

void FrameAssembler::add_block(const PointBlock& block) {
  if (!in_progress_) start_frame(block);
  // At most 65535 x 16384 ns: always within the field's 32 bits.
  const auto nanosecs_since_frame = static_cast<std::int32_t>(block.ramp_count * kRampPeriodNs);
  std::size_t kept = block.points.size();
  if (filter_invalid_points_) {
    kept = 0;
    for (const Point& point : block.points) kept += point.valid() ? 1 : 0;
  }
  // The block's points are converted straight into their places in the
  // frame (the vector keeps its capacity from frame to frame).
  std::vector<PointDataWrapper>& points = frame_.points;
  std::size_t next = points.size();
  points.resize(next + kept);
  for (const Point& point : block.points) {
    if (filter_invalid_points_ && !point.valid()) continue;
    converter_.convert(point, points[next++], nanosecs_since_frame);
  }
}

void FrameAssembler::publish(std::uint32_t stream_index) {
  // The frame is the one its end names: the bridge's counter, which the
  // sensor's heartbeats keep in step. The label it got when it started (one
  // past the previous end) is wrong for the first frame, whose index was not
  // known yet, and for the first frame after frames lost whole.
  frame_.header.frame_index = stream_index;
  const std::size_t count = frame_.points.size();
  ++frames_assembled_;
  points_assembled_ += count;
  HLOG_TRACE(kLogTarget, "Frame {} assembled: {} points", frame_.header.frame_index, count);
  if (queue_) {
    const std::uint32_t index = stream_index;
    // push leaves frame_ empty, with recycled storage.
    if (queue_->push(frame_, stream_index) && overflow_warnings_.admit())
      HLOG_WARN(kLogTarget, "Frame queue full ({} frames): dropped the oldest frame to keep frame {}", queue_->depth(),
                index);
    in_progress_ = false;
    return;
  }
  {
    // The slot hands back what it held (a replaced frame, or a reader's old
    // one); it becomes the next frame's storage.
    std::lock_guard lock(slot_->mutex);
    std::swap(slot_->frame, frame_);
    slot_->has_frame = true;
    slot_->published.fetch_add(1);
  }
  reset_frame(frame_);
  in_progress_ = false;
}

void FrameAssembler::process(const PipelineMessage& message) {
  if (const auto* block = std::get_if<PointBlock>(&message)) {
    add_block(*block);
  } else if (const auto* end = std::get_if<EndOfFrame>(&message)) {
    if (in_progress_) publish(end->frame_index);
    next_frame_index_ = end->frame_index + 1;
  }
  // RampsDropped: nothing to do; the frame simply lacks those points.
}

}  // namespace halvex::peltra
