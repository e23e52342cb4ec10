// The pipeline task: depth-first message flow and the batch loop.
#include "peltra/pipeline/points_pipeline.h"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "log/log.h"
#include "runtime/runtime.h"

namespace halvex::peltra {

namespace {
constexpr const char* kLogTarget = "peltra_pipeline::points_pipeline";
// A busy pipeline still gives its task's other branches (the stop watcher)
// a turn this often.
constexpr std::size_t kBatchesBetweenYields = 16;
}  // namespace

PointsPipeline::PointsPipeline(BatchReceiver input, PeltraBridge bridge, SpatialOutlierFilter spatial_filter,
                               std::optional<ElevationInterpolator> interpolator, FrameAssembler frame_assembler)
    : frame_assembler_(std::move(frame_assembler)),
      interpolator_(std::move(interpolator)),
      spatial_filter_(std::move(spatial_filter)),
      bridge_(std::move(bridge)),
      input_(std::move(input)) {}

void PointsPipeline::to_interpolator(const PipelineMessage& message) {
  if (!interpolator_) {
    frame_assembler_.process(message);
    return;
  }
  const MessageList& interpolated = interpolator_->process(message);
  for (std::size_t i = 0; i < interpolated.size(); ++i) frame_assembler_.process(interpolated[i]);
}

void PointsPipeline::process_message(const ReceiverMessage& message) {
  // Each stage returns a list that it reuses for its next call; every list
  // is consumed completely before its stage is called again.
  bridged_.clear();
  std::visit([this](const auto& m) { bridge_.process(m, bridged_); }, message);
  for (std::size_t i = 0; i < bridged_.size(); ++i) {
    const MessageList& filtered = spatial_filter_.process(bridged_[i]);
    for (std::size_t k = 0; k < filtered.size(); ++k) to_interpolator(filtered[k]);
  }
}

asio::awaitable<void> PointsPipeline::run() {
  HLOG_INFO(kLogTarget, "PointsPipeline starting (single-task mode)");
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::size_t since_yield = 0;
  while (std::optional<ReceiverBatch> batch = co_await input_.receive()) {
    for (const ReceiverMessage& message : *batch) process_message(message);
    // While batches keep coming the receive never suspends: let a stop
    // request (or whatever else shares the task) in between batches.
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (++since_yield == kBatchesBetweenYields) {
      since_yield = 0;
      co_await yield_now();
    }
  }
  HLOG_INFO(kLogTarget, "PointsPipeline input channel closed");
}

asio::awaitable<PointsPipeline::Ended> PointsPipeline::run_until(std::function<bool()> stop_requested,
                                                                 std::chrono::milliseconds poll_interval) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = [](std::function<bool()> stop, std::chrono::milliseconds interval) -> asio::awaitable<void> {
    while (!stop()) co_await sleep_for(interval);
  };
  const auto winner = co_await (run() || watch(std::move(stop_requested), poll_interval));
  co_return winner.index() == 0 ? Ended::InputClosed : Ended::StopRequested;
}

}  // namespace halvex::peltra
