// Decoding, sequence counting and frame assembly of the points client.
#include "points/point_group_assembler.h"

#include <chrono>
#include <limits>

#include "log/log.h"

namespace halvex::points {

namespace {

constexpr const char* kLogTarget = "points_client::points_client";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct FrameTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

// A clock before the epoch gives zero. Otherwise the nanoseconds are split, e.g. 5,250,000,000 ns
// gives 5 s and 250,000,000 ns.
FrameTime system_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return {};
  return {ns / kNanosPerSecond, static_cast<std::int32_t>(ns % kNanosPerSecond)};
}

// The group header's time, with whole seconds carried out of the nanoseconds.
// A time whose seconds would overflow is kept as the sensor sent it.
FrameTime message_time(const HalvexHeaderWrapper& header) {
  FrameTime t{header.timestamp_seconds, header.timestamp_nanoseconds};
  // For example, 1,500,000,000 ns carries 1 into the seconds and leaves 500,000,000. Negative
  // nanoseconds are not normalised.
  if (t.nanoseconds >= kNanosPerSecond) {
    const std::int64_t carry = t.nanoseconds / kNanosPerSecond;
    if (t.seconds <= std::numeric_limits<std::int64_t>::max() - carry) {
      t.seconds += carry;
      t.nanoseconds = static_cast<std::int32_t>(t.nanoseconds % kNanosPerSecond);
    }
  }
  return t;
}

// Only major and minor must match; any other field of the version is ignored.
bool compatible_proto(const HalvexVersionWrapper& v) {
  return v.major == PROTO_VERSION.major && v.minor == PROTO_VERSION.minor;
}

}  // namespace

PointGroupAssembler::PointGroupAssembler(PointGroupHandler& handler, CopyingFrameSlot& slot, GroupCounters& counters,
                                         AssemblerOptions options)
    : handler_(handler),
      slot_(&slot),
      counters_(counters),
      options_(options),
      drop_warnings_(kLogTarget, "Dropped PointGroup messages"),
      version_warnings_(kLogTarget, "Received incompatible proto version"),
      overflow_warnings_(kLogTarget, "Frame queue full") {}

PointGroupAssembler::PointGroupAssembler(PointGroupHandler& handler, FrameQueue& queue, GroupCounters& counters,
                                         AssemblerOptions options)
    : handler_(handler),
      queue_(&queue),
      counters_(counters),
      options_(options),
      drop_warnings_(kLogTarget, "Dropped PointGroup messages"),
      version_warnings_(kLogTarget, "Received incompatible proto version"),
      overflow_warnings_(kLogTarget, "Frame queue full") {}

// Each constructor sets exactly one of slot_ and queue_; slot_ decides which is used.
void PointGroupAssembler::publish() {
  if (slot_ != nullptr) {
    slot_->publish(frame_);
    return;
  }
  // Read before the push, so the warning names the frame even if the push changes frame_.
  const std::uint32_t index = frame_.header.frame_index;
  if (queue_->push(frame_) && overflow_warnings_.admit())
    HLOG_WARN(kLogTarget, "Frame queue full ({} frames): dropped the oldest frame to keep frame {}", queue_->depth(),
              index);
}

void PointGroupAssembler::on_datagram(std::span<const std::uint8_t> datagram) {
  // Decodes into the reused decoded_. A failed decode returns before any counter or sequence
  // check.
  if (!decoded_.update_from_buffer(datagram)) return;
  if (decoded_.header.message_type != MessageType::PointGroup) return;
  on_group(decoded_);
}

void PointGroupAssembler::on_group(const PointGroupWrapper& group) {
  // Checked before the handler, so a group the handler holds back still advances the sequence.
  check_sequence(group.sequence_number);
  // The handler may return null to withhold the group, and its returned group, not the input,
  // supplies the frame index and points.
  if (const PointGroupWrapper* ready = handler_.process(group)) {
    on_frame_index(*ready);
    append_points(*ready);
  }
  // Counted once handled: whoever sees the count also finds the frame this group completed.
  ++counters_.processed;
}

void PointGroupAssembler::check_sequence(std::uint32_t s) {
  if (last_sequence_) {
    const std::uint32_t p = *last_sequence_;
    const std::uint32_t expected = p + 1;  // wraps
    // With p = 10 and s = 14, 3 are missing. With p = 0xFFFFFFFF, expected wraps to 0, and s = 5
    // gives 5 missing. A repeated or older number counts nothing but still becomes last_sequence_.
    if (s > expected) {
      const std::uint32_t missing = s - p - 1;
      const std::uint64_t total = (counters_.dropped += missing);
      if (drop_warnings_.admit()) HLOG_WARN(kLogTarget, "Dropped {} PointGroup messages ({} total)", missing, total);
    }
  }
  last_sequence_ = s;
}

void PointGroupAssembler::on_frame_index(const PointGroupWrapper& group) {
  const std::uint32_t f = group.header.frame_index;
  // The first group only records its index; no frame is cut.
  if (!frame_index_) {
    frame_index_ = f;
    return;
  }
  if (*frame_index_ == f) return;

  // Taken at the first group of the new frame and stamped on that frame's header below.
  const FrameTime t = options_.use_msg_stamps ? message_time(group.header) : system_time();
  // The points gathered before the first index change are discarded, not published.
  if (!seen_first_boundary_) {
    // The first frame may have started before we joined the stream.
    frame_.points.clear();
    seen_first_boundary_ = true;
  } else {
    // Published before frame_.header is overwritten, so the frame keeps the header set when it
    // began.
    publish();
  }
  frame_index_ = f;
  // Reset per frame, so each overflowing frame warns once.
  frame_overflowed_ = false;

  frame_.header = group.header;
  frame_.header.timestamp_seconds = t.seconds;
  frame_.header.timestamp_nanoseconds = t.nanoseconds;
  frame_.header.message_type = MessageType::HalvexFrame;
  frame_.header.api_version = API_VERSION;
  if (!compatible_proto(group.header.proto_version) && version_warnings_.admit()) {
    HLOG_WARN(kLogTarget, "Received incompatible proto version {} to API proto version {}",
              group.header.proto_version.to_string(), PROTO_VERSION.to_string());
  }
}

void PointGroupAssembler::append_points(const PointGroupWrapper& group) {
  // The check is per group, not per point. With a limit of 100 and 70 points held, 70 + 32 = 102
  // exceeds it, so the whole group is skipped.
  if (frame_.points.size() + 32 > options_.max_frame_points) {
    if (!frame_overflowed_) {
      frame_overflowed_ = true;
      HLOG_WARN(kLogTarget, "Frame {} exceeds {} points; its further points are dropped", group.header.frame_index,
                options_.max_frame_points);
    }
    return;
  }
  for (const DataBlockWrapper& block : group.blocks) {
    for (const PointDataWrapper& point : block.points) {
      // With filtering on, invalid points are left out.
      if (options_.filter_points && !point.valid()) continue;
      frame_.points.push_back(point);
    }
  }
}

}  // namespace halvex::points
