// Start, stop and running state of the sensor client, and the handle that
// owns a client together with its runtime.
#include "peltra/client/peltra_client.h"

#include <chrono>
#include <new>

#include <asio/experimental/awaitable_operators.hpp>

#include "log/log.h"
#include "peltra/client/pipeline_builder.h"
#include "peltra/pipeline/points_pipeline.h"
#include "runtime/channel.h"
#include "runtime/failure_log.h"
#include "udp/udp_sender.h"

namespace halvex::peltra {

namespace {

constexpr const char* kLogTarget = "peltra_client::peltra_client";
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
constexpr std::uint32_t kMirrorTtl = 5;

// Finishes once the process was asked to terminate or the client was told to stop.
asio::awaitable<void> watch_for_stop(ShutdownHandler shutdown, std::shared_ptr<std::atomic<bool>> stop_flag) {
  while (shutdown.running() && !stop_flag->load()) co_await sleep_for(kWatchInterval);
}

// Runs the pipeline until its input closes or the watcher fires; releasing
// the pipeline here logs the stages' summaries.
asio::awaitable<void> pipeline_task(std::unique_ptr<PointsPipeline> pipeline, ShutdownHandler shutdown,
                                    std::shared_ptr<std::atomic<bool>> stop_flag) {
  using namespace asio::experimental::awaitable_operators;
  const auto finished = co_await (pipeline->run() || watch_for_stop(std::move(shutdown), std::move(stop_flag)));
  if (finished.index() == 1) HLOG_INFO(kLogTarget, "Pipeline shutdown signal received");
  pipeline.reset();
}

}  // namespace

PeltraClient::PeltraClient(const PeltraConfig& config)
    : config_(config),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      sensor_state_(std::make_shared<SensorState>()) {}

Result<std::unique_ptr<PeltraClient>> PeltraClient::create(const PeltraConfig& config) {
  HLOG_INFO(kLogTarget, "Creating PeltraClient with config: {}", config.to_json_text());
  if (Status valid = config.validate(); !valid.ok()) return std::move(valid).error();
  return std::unique_ptr<PeltraClient>(new PeltraClient(config));
}

PeltraClient::~PeltraClient() { (void)stop(); }

Result<FrameReader> PeltraClient::start(FrameHandover handover) {
  if (pipeline_task_) return Error("Client is already running");
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return Error("PeltraClient::start must be called inside a runtime");
  // Whatever goes wrong while building (an allocation the machine cannot
  // make, say) is a failed start like any other, and leaves the client stopped.
  std::optional<Error> failure;
  try {
    auto reader = start_on(*runtime, handover);
    if (reader.ok()) return reader;
    failure.emplace(std::move(reader).error());
  } catch (const std::bad_alloc&) {
    failure.emplace("out of memory");
  } catch (const std::exception& e) {
    failure.emplace(e.what());
  }
  pipeline_task_.reset();  // its input closes with the sender: it ends by itself
  if (shutdown_handler_) shutdown_handler_->stop_listening();
  return std::move(*failure);
}

Result<FrameReader> PeltraClient::start_on(Runtime& runtime_ref, FrameHandover handover) {
  Runtime* const runtime = &runtime_ref;

  shutdown_handler_.emplace(ShutdownHandler::create());
  stop_flag_->store(false);

  auto [batch_sender, batch_receiver] = make_channel<ReceiverBatch>(config_.receiver.channel_capacity);
  auto built = build_points_pipeline(config_, std::move(batch_receiver), handover);
  if (!built.ok()) return std::move(built).error();
  auto pipeline = std::move(built->pipeline);
  FrameReader reader = std::move(built->reader);

  std::shared_ptr<UdpSender> mirror;
  if (config_.mirror.enabled) {
    HLOG_INFO(kLogTarget, "Peaks mirroring enabled");
    HLOG_INFO(kLogTarget, "  Mirror group: {}", config_.mirror.group_addr);
    HLOG_INFO(kLogTarget, "  Mirror bind: {}", config_.mirror.bind_addr);
    auto sender =
        UdpSender::create(MulticastSenderConfig{config_.mirror.bind_addr, config_.mirror.group_addr, kMirrorTtl});
    if (!sender.ok()) return std::move(sender).error();
    mirror = std::make_shared<UdpSender>(std::move(sender).value());
  }

  // The pipeline runs on the worker that the receive task (started next) is
  // placed on: batches then pass between the two without waking another
  // thread, and the receive task's yield after each hand-over lets the
  // pipeline take them at once. On a worker of its own the pipeline has to be
  // woken for every batch and, on a busy machine, may not get a core before
  // the channel fills.
  pipeline_task_ = runtime->spawn_on(
      runtime->io_context(),
      log_failure(kLogTarget, "Pipeline task", pipeline_task(std::move(pipeline), *shutdown_handler_, stop_flag_)));

  auto receiver = PeltraReceiver::create(config_.receiver, config_.eval.enabled);
  if (!receiver.ok()) return std::move(receiver).error();
  auto started =
      start_receiver_task(std::move(receiver).value(), std::move(batch_sender), std::move(mirror), sensor_state_);
  if (!started.ok()) return std::move(started).error();
  receiver_.reset();
  receiver_.emplace(std::move(started).value());

  HLOG_INFO(kLogTarget, "PeltraClient started");
  return reader;
}

std::optional<TaskHandle> PeltraClient::stop() {
  if (!pipeline_task_) return std::nullopt;
  HLOG_INFO(kLogTarget, "PeltraClient stopping...");
  stop_flag_->store(true);
  // The process-wide signal handling stays; this client's listener goes, so
  // that start/stop cycles do not pile listeners up.
  if (shutdown_handler_) shutdown_handler_->stop_listening();
  receiver_.reset();  // logs its summary and cancels the receive task
  TaskHandle task = std::move(*pipeline_task_);
  pipeline_task_.reset();
  HLOG_INFO(kLogTarget, "PeltraClient stopped");
  return task;
}

std::optional<PeltraReceiverDropsReport> PeltraClient::receiver_drops() const {
  if (!receiver_) return std::nullopt;
  return receiver_->generate_drops_report();
}

bool PeltraClient::is_running() const noexcept {
  // A pipeline task that has ended (its input closed because the receive
  // task died, or it failed itself) delivers no more frames: not running.
  return pipeline_task_.has_value() && !stop_flag_->load() && shutdown_handler_.has_value() &&
         shutdown_handler_->running() && !pipeline_task_->finished();
}

Result<std::unique_ptr<PeltraClientHandle>> PeltraClientHandle::create(const PeltraConfig& config) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  auto client = PeltraClient::create(config);
  if (!client.ok()) return std::move(client).error();  // the runtime is released on return
  return std::unique_ptr<PeltraClientHandle>(new PeltraClientHandle(std::move(runtime), std::move(client).value()));
}

PeltraClientHandle::~PeltraClientHandle() {
  stop();
  client_.reset();
  frame_reader_.reset();
  runtime_.reset();
}

Status PeltraClientHandle::start(FrameHandover handover) {
  Runtime::Enter inside(*runtime_);
  auto reader = client_->start(handover);
  if (!reader.ok()) return std::move(reader).error();
  frame_reader_.reset();
  frame_reader_.emplace(std::move(reader).value());
  return success();
}

void PeltraClientHandle::stop() {
  if (std::optional<TaskHandle> task = client_->stop()) task->cancel();
}

bool PeltraClientHandle::try_update_latest(HalvexFrameWrapper& target) {
  if (!frame_reader_) return false;
  return frame_reader_->try_update_latest(target);
}

}  // namespace halvex::peltra
