// PointsClient: receives a stream of PointGroup datagrams, passes each group
// through its handler (noise filter or pass-through), assembles frames where
// the frame index changes and keeps the newest one for the caller.
//
// One receive task per client runs on the async runtime; the caller takes
// frames from any thread with try_update_latest or move_latest_into. Frames
// are handed over through a latest-frame slot, or, when the client is made
// with a frame queue depth, through a FrameQueue that keeps every frame in
// order (see frame/frame_queue.h for what happens when it is full).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.h"
#include "frame/frame_queue.h"
#include "frame/wrappers.h"
#include "points/point_group_handler.h"
#include "runtime/task.h"
#include "udp/config.h"

namespace halvex {
class Runtime;
}

namespace halvex::points {

struct PointsClientShared;
struct ReceiveState;

class PointsClient {
 public:
  // Opens the socket, switches it to async mode and starts the receive task.
  // Must be called inside a runtime (a worker thread or a Runtime::Enter
  // guard); the client must be released before that runtime. Socket errors
  // are returned unchanged. `track_timing` is accepted for compatibility; no
  // statistics depend on it. `frame_queue_depth` 0 hands frames over through
  // the latest-frame slot, otherwise through a queue of that many frames.
  static Result<std::unique_ptr<PointsClient>> create(const UdpReceiverConfig& config, bool filter_points,
                                                      bool use_msg_stamps, bool track_timing,
                                                      std::unique_ptr<PointGroupHandler> handler,
                                                      std::size_t frame_queue_depth = 0);

  // Logs the drop report, ends the receive task and closes the socket. A
  // frame in progress is lost.
  ~PointsClient();

  PointsClient(const PointsClient&) = delete;
  PointsClient& operator=(const PointsClient&) = delete;

  // Copies the newest unread frame (with a queue: moves the oldest waiting
  // frame) into `target`; false when there is none.
  bool try_update_latest(HalvexFrameWrapper& target);

  // Serialises the newest unread frame (with a queue: the oldest waiting) into
  // `buffer`; the number of bytes written, or nothing when there is no new
  // frame or it does not fit (it then stays available).
  std::optional<std::size_t> move_latest_into(std::span<std::uint8_t> buffer);

  std::uint64_t frames_read() const noexcept;
  // Frames the latest-frame slot replaced before they were read (0 with a queue).
  std::uint64_t frames_dropped() const noexcept;
  // The queue's counters; nothing with the latest-frame slot.
  std::optional<FrameQueueCounts> queue_counts() const;
  std::uint64_t groups_processed() const noexcept;
  std::uint64_t groups_dropped() const noexcept;
  bool filter_points() const noexcept { return filter_points_; }

 private:
  PointsClient(Runtime& runtime, std::shared_ptr<PointsClientShared> shared, std::shared_ptr<ReceiveState> receive,
               TaskHandle task, bool filter_points);

  Runtime& runtime_;  // runs the receive task; outlives the client
  std::shared_ptr<PointsClientShared> shared_;
  std::shared_ptr<ReceiveState> receive_;
  TaskHandle task_;
  bool filter_points_;
};

}  // namespace halvex::points
