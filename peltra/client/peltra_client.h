// The sensor client: from a PeltraConfig it builds, starts and stops the
// chain from the sensor's UDP stream to the latest-frame slot.
//
// A running client is three tasks on the current runtime: the receiver task
// (socket -> parse -> batches), the pipeline task (batches -> bridge ->
// spatial filter -> elevation interpolator -> frame assembler) raced against
// a watcher for stop and OS shutdown, and the shutdown listener.
//
// PeltraClientHandle bundles a client with its own multi-threaded runtime and
// the consumer side of the latest-frame slot; the C API and the Python class
// hold one.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/error.h"
#include "frame/wrappers.h"
#include "peltra/client/peltra_config.h"
#include "peltra/pipeline/frame_assembler.h"
#include "peltra/receiver/peltra_receiver.h"
#include "peltra/receiver/sensor_state.h"
#include "runtime/runtime.h"
#include "runtime/shutdown_handler.h"

namespace halvex::peltra {

class PeltraClient {
 public:
  // Validates the configuration (its error is returned unchanged) and
  // creates a stopped client. Opens no socket and starts no task.
  static Result<std::unique_ptr<PeltraClient>> create(const PeltraConfig& config);

  PeltraClient(const PeltraClient&) = delete;
  PeltraClient& operator=(const PeltraClient&) = delete;
  // Stops the client; a returned pipeline task is left to run out.
  ~PeltraClient();

  // Builds every stage and starts the tasks on Runtime::current(). Returns
  // the reader of the new frame assembler, which hands frames over as asked
  // (the latest-frame slot unless a queue is asked for).
  Result<FrameReader> start(FrameHandover handover = FrameHandover::latest_frame());

  // Stops the client and hands back the pipeline task so that the caller can
  // cancel it; nothing when the client was not started.
  std::optional<TaskHandle> stop();

  // Started, not told to stop, no OS shutdown signal since the start, and
  // the pipeline task still alive (it ends when the receive task has died).
  bool is_running() const noexcept;

  const PeltraConfig& config() const noexcept { return config_; }

  // The current receiver's counters; nothing while stopped.
  std::optional<PeltraReceiverDropsReport> receiver_drops() const;

 private:
  explicit PeltraClient(const PeltraConfig& config);
  // The steps of start(); may throw (allocation failure).
  Result<FrameReader> start_on(Runtime& runtime, FrameHandover handover);

  PeltraConfig config_;
  std::optional<PeltraReceiver> receiver_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  SharedSensorState sensor_state_;
  std::optional<ShutdownHandler> shutdown_handler_;
  std::optional<TaskHandle> pipeline_task_;
};

class PeltraClientHandle {
 public:
  // Builds the runtime (one worker per CPU core), then the client.
  static Result<std::unique_ptr<PeltraClientHandle>> create(const PeltraConfig& config);

  PeltraClientHandle(const PeltraClientHandle&) = delete;
  PeltraClientHandle& operator=(const PeltraClientHandle&) = delete;
  // stop(), then releases the client, the frame reader and finally the
  // runtime (which cancels what is left and joins its threads).
  ~PeltraClientHandle();

  // Starts the client inside the runtime; keeps the new frame reader, which
  // hands frames over as asked (the latest-frame slot unless a queue is).
  Status start(FrameHandover handover = FrameHandover::latest_frame());
  // Stops the client and cancels its pipeline task (without waiting for it).
  void stop();
  bool is_running() const noexcept { return client_->is_running(); }
  // False before the first start; otherwise FrameReader::try_update_latest:
  // the newest unread frame from the slot, the oldest waiting from a queue.
  // Frames still queued when the client stops stay there to be taken.
  bool try_update_latest(HalvexFrameWrapper& target);
  bool has_frame_reader() const noexcept { return frame_reader_.has_value(); }
  // The reader's totals (frames taken, frames replaced before anybody took them).
  const FrameReader* frame_reader() const noexcept { return frame_reader_ ? &*frame_reader_ : nullptr; }

  const PeltraClient& client() const noexcept { return *client_; }

 private:
  PeltraClientHandle(std::unique_ptr<Runtime> runtime, std::unique_ptr<PeltraClient> client)
      : runtime_(std::move(runtime)), client_(std::move(client)) {}

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<PeltraClient> client_;
  std::optional<FrameReader> frame_reader_;
};

}  // namespace halvex::peltra
