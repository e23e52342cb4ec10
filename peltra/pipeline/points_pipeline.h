// The sensor client's pipeline task: takes the receiver's batches from the
// channel and runs every message, depth first, through the bridge, the
// spatial outlier filter, the elevation interpolator (when configured) and
// the frame assembler. The stages are plain single-threaded objects owned
// here; the only hand-overs to other threads are the input channel and the
// assembler's latest-frame slot.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "peltra/pipeline/bridge.h"
#include "peltra/pipeline/elevation_interpolator.h"
#include "peltra/pipeline/frame_assembler.h"
#include "peltra/pipeline/spatial_outlier_filter.h"
#include "peltra/receiver/receiver_message.h"
#include "runtime/channel.h"

namespace halvex::peltra {

using BatchReceiver = ChannelReceiver<ReceiverBatch>;

class PointsPipeline {
 public:
  // Why run_until() returned.
  enum class Ended { InputClosed, StopRequested };

  PointsPipeline(BatchReceiver input, PeltraBridge bridge, SpatialOutlierFilter spatial_filter,
                 std::optional<ElevationInterpolator> interpolator, FrameAssembler frame_assembler);
  PointsPipeline(PointsPipeline&&) = default;
  PointsPipeline& operator=(PointsPipeline&&) = delete;

  // Runs one receiver message through every stage. Each message a stage
  // produces reaches the assembler before the next one is looked at.
  void process_message(const ReceiverMessage& message);

  // Processes batches until the input channel is closed and drained. A
  // cancellation of the task takes effect while waiting for a batch or
  // between two batches: a batch, once taken, is processed completely.
  asio::awaitable<void> run();

  // As run(), but also ends within `poll_interval` once `stop_requested`
  // returns true (checked on the pipeline's own task).
  asio::awaitable<Ended> run_until(std::function<bool()> stop_requested,
                                   std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100));

  const PeltraBridge& bridge() const noexcept { return bridge_; }
  const SpatialOutlierFilter& spatial_filter() const noexcept { return spatial_filter_; }
  const FrameAssembler& frame_assembler() const noexcept { return frame_assembler_; }

 private:
  void to_interpolator(const PipelineMessage& message);

  // Released in reverse order of declaration: the input channel first (queued
  // batches are dropped and the receiver's next offer finds it closed), then
  // the bridge, the filter, the interpolator and the assembler, each logging
  // its summary.
  FrameAssembler frame_assembler_;
  std::optional<ElevationInterpolator> interpolator_;
  SpatialOutlierFilter spatial_filter_;
  PeltraBridge bridge_;
  BatchReceiver input_;
  MessageList bridged_;  // the bridge's output, reused for every message
};

}  // namespace halvex::peltra
