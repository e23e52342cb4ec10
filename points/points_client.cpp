// The points client and its receive task.
#include "points/points_client.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "log/log.h"
#include "points/copying_frame_slot.h"
#include "points/point_group_assembler.h"
#include "runtime/runtime.h"
#include "udp/udp_receiver.h"

namespace halvex::points {

namespace {
constexpr const char* kLogTarget = "points_client::points_client";
constexpr std::size_t kMaxUdpPayload = 65'507;
// How long releasing a client waits for its receive task to unwind.
constexpr auto kTaskStopGrace = std::chrono::seconds(5);
}  // namespace

// What the client and its receive task share. With a queue, the consumer
// side keeps the frame a too small buffer could not take until a call with a
// larger one (`pending`); takers from several threads go one at a time.
struct PointsClientShared {
  explicit PointsClientShared(std::size_t queue_depth) {
    if (queue_depth > 0) queue = std::make_unique<FrameQueue>(queue_depth);
  }

  CopyingFrameSlot slot;
  std::unique_ptr<FrameQueue> queue;
  GroupCounters groups;

  std::mutex take_mutex;
  HalvexFrameWrapper pending;  // guarded by take_mutex
  bool has_pending = false;    // guarded by take_mutex
  std::atomic<std::uint64_t> queue_frames_read{0};
};

// What the receive task owns. The client keeps a reference only to close the
// socket once the task has ended.
struct ReceiveState {
  ReceiveState(UdpReceiver rx, std::unique_ptr<PointGroupHandler> h, std::shared_ptr<PointsClientShared> s,
               AssemblerOptions options)
      : receiver(std::move(rx)),
        buffer(kMaxUdpPayload, 0),
        handler(std::move(h)),
        shared(std::move(s)),
        assembler(shared->queue ? PointGroupAssembler(*handler, *shared->queue, shared->groups, options)
                                : PointGroupAssembler(*handler, shared->slot, shared->groups, options)) {}

  std::optional<UdpReceiver> receiver;
  std::vector<std::uint8_t> buffer;  // one datagram at a time, reused
  std::unique_ptr<PointGroupHandler> handler;
  std::shared_ptr<PointsClientShared> shared;
  PointGroupAssembler assembler;
  log::RateLimit receive_warnings{kLogTarget, "Error receiving message"};
};

namespace {

asio::awaitable<void> receive_loop(std::shared_ptr<ReceiveState> state) {
  for (;;) {
    const Result<std::size_t> n = co_await state->receiver->receive_into_async(state->buffer);
    if (!n) {
      if (state->receive_warnings.admit()) HLOG_WARN(kLogTarget, "Error receiving message: {}", n.error().message());
      co_await yield_now();  // a persistent error must not starve the other tasks
      continue;
    }
    state->assembler.on_datagram(std::span<const std::uint8_t>(state->buffer).first(*n));
  }
}

}  // namespace

Result<std::unique_ptr<PointsClient>> PointsClient::create(const UdpReceiverConfig& config, bool filter_points,
                                                           bool use_msg_stamps, bool /*track_timing*/,
                                                           std::unique_ptr<PointGroupHandler> handler,
                                                           std::size_t frame_queue_depth) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return Error("PointsClient must be created inside a runtime");
  if (!handler) return Error("PointsClient needs a point group handler");

  Result<UdpReceiver> receiver = UdpReceiver::create(config);
  if (!receiver) return std::move(receiver).error();
  // The socket and its task share a worker, so readiness wakes only that thread.
  asio::io_context& io = runtime->io_context();
  if (Status s = receiver->convert_to_async(io); !s) return std::move(s).error();

  auto shared = std::make_shared<PointsClientShared>(frame_queue_depth);
  auto receive = std::make_shared<ReceiveState>(std::move(*receiver), std::move(handler), shared,
                                                AssemblerOptions{filter_points, use_msg_stamps});
  TaskHandle task = runtime->spawn_on(io, receive_loop(receive));
  return std::unique_ptr<PointsClient>(
      new PointsClient(*runtime, std::move(shared), std::move(receive), std::move(task), filter_points));
}

PointsClient::PointsClient(Runtime& runtime, std::shared_ptr<PointsClientShared> shared,
                           std::shared_ptr<ReceiveState> receive, TaskHandle task, bool filter_points)
    : runtime_(runtime),
      shared_(std::move(shared)),
      receive_(std::move(receive)),
      task_(std::move(task)),
      filter_points_(filter_points) {}

PointsClient::~PointsClient() {
  const std::uint64_t read = frames_read();
  const std::uint64_t dropped = frames_dropped();
  const std::uint64_t processed = groups_processed();
  const std::uint64_t lost = groups_dropped();
  HLOG_INFO(kLogTarget, "PointsClient shutting down");
  HLOG_INFO(kLogTarget, "Total processed frames: {}", read);
  HLOG_INFO(kLogTarget, "Total processed point groups: {}", processed);
  if (dropped > 0) {
    const float pct = 100.0f * static_cast<float>(dropped) / static_cast<float>(read + dropped);
    HLOG_WARN(kLogTarget, "Dropped frames: {} [{:.9f}%]", dropped, pct);
  } else {
    HLOG_INFO(kLogTarget, "No dropped frames");
  }
  if (lost > 0) {
    const float pct = 100.0f * static_cast<float>(lost) / static_cast<float>(processed + lost);
    HLOG_WARN(kLogTarget, "Dropped point groups: {} [{:.9f}%]", lost, pct);
  } else {
    HLOG_INFO(kLogTarget, "No dropped point groups");
  }

  task_.cancel();
  // Close the socket (leaving its group) here rather than whenever the task's
  // frame happens to be freed, so that the port is free once we return.
  if (!runtime_.running_in_this_thread() &&
      task_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kTaskStopGrace))) {
    receive_->receiver.reset();
  }
}

bool PointsClient::try_update_latest(HalvexFrameWrapper& target) {
  PointsClientShared& s = *shared_;
  if (!s.queue) return s.slot.try_update_latest(target);
  std::lock_guard lock(s.take_mutex);
  if (s.has_pending) {
    std::swap(s.pending, target);
    s.has_pending = false;
  } else if (!s.queue->try_pop(target)) {
    return false;
  }
  ++s.queue_frames_read;
  return true;
}

std::optional<std::size_t> PointsClient::move_latest_into(std::span<std::uint8_t> buffer) {
  PointsClientShared& s = *shared_;
  if (!s.queue) return s.slot.move_latest_into(buffer);
  std::lock_guard lock(s.take_mutex);
  if (!s.has_pending && !s.queue->try_pop(s.pending)) return std::nullopt;
  s.has_pending = true;
  Result<std::size_t> written = s.pending.serialize_to_buffer(buffer);
  if (!written) {
    HLOG_WARN(kLogTarget, "Failed to serialize frame: {}", written.error().message());
    return std::nullopt;
  }
  s.has_pending = false;
  ++s.queue_frames_read;
  return *written;
}

std::uint64_t PointsClient::frames_read() const noexcept {
  return shared_->queue ? shared_->queue_frames_read.load() : shared_->slot.frames_read();
}
std::uint64_t PointsClient::frames_dropped() const noexcept { return shared_->slot.frames_dropped(); }

std::optional<FrameQueueCounts> PointsClient::queue_counts() const {
  if (!shared_->queue) return std::nullopt;
  return shared_->queue->counts();
}
std::uint64_t PointsClient::groups_processed() const noexcept { return shared_->groups.processed.load(); }
std::uint64_t PointsClient::groups_dropped() const noexcept { return shared_->groups.dropped.load(); }

}  // namespace halvex::points
