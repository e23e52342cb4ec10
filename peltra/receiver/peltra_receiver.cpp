// The receiver object: configuration, counters, the task's lifetime.
#include "peltra/receiver/peltra_receiver.h"

#include <utility>

#include "log/log.h"
#include "peltra/receiver/receive_task.h"
#include "runtime/failure_log.h"
#include "runtime/runtime.h"
#include "udp/udp_receiver.h"

namespace halvex::peltra {

PeltraReceiver::PeltraReceiver(ReceiverConfig config, bool eval)
    : config_(std::move(config)), eval_(eval), counters_(std::make_shared<ReceiverCounters>()) {}

Result<PeltraReceiver> PeltraReceiver::create(ReceiverConfig config, bool eval) {
  if (Status valid = config.validate(); !valid) return std::move(valid).error();
  return PeltraReceiver(std::move(config), eval);
}

PeltraReceiver& PeltraReceiver::operator=(PeltraReceiver&& other) noexcept {
  if (this != &other) {
    release();
    config_ = std::move(other.config_);
    eval_ = other.eval_;
    counters_ = std::move(other.counters_);
    task_ = std::move(other.task_);
    other.task_ = TaskHandle();
  }
  return *this;
}

PeltraReceiver::~PeltraReceiver() { release(); }

void PeltraReceiver::release() noexcept {
  if (!counters_) return;  // moved from: the new owner reports
  try {
    HLOG_INFO(kReceiverLogTarget, "PeltraReceiver shutting down");
    generate_drops_report().log_summary();
    if (task_.valid()) task_.cancel();
  } catch (...) {
    // Releasing must not throw; the task is still cancelled when it can be.
  }
  counters_.reset();
  task_ = TaskHandle();
}

PeltraReceiverDropsReport PeltraReceiver::generate_drops_report() const {
  if (!counters_) return {};
  return PeltraReceiverDropsReport::from_counters(*counters_);
}

Result<PeltraReceiver> start_receiver_task(PeltraReceiver receiver, BatchSender sender,
                                           std::shared_ptr<UdpSender> mirror, SharedSensorState sensor_state) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return Error("start_receiver_task must run inside the async runtime");
  const MulticastReceiverConfig addresses = receiver.config_.multicast;
  auto socket = UdpReceiver::create(addresses);
  if (!socket) return std::move(socket).error();
  // The socket and its task share a worker, so readiness wakes only that thread.
  asio::io_context& io = runtime->io_context();
  if (Status converted = socket->convert_to_async(io); !converted) return std::move(converted).error();

  ReceiveTaskContext context{
      .socket = std::make_unique<UdpReceiver>(std::move(*socket)),
      .rules = BatchingRules{.batch_size = receiver.config_.batch_size,
                             .use_msg_timestamp = receiver.config_.use_msg_timestamp,
                             .peaks_per_frame = receiver.config_.peaks_per_frame},
      .recv_buffer_size = receiver.config_.recv_buffer_size,
      .counters = receiver.counters_,
      .sender = std::move(sender),
      .mirror = std::move(mirror),
      .sensor_state = std::move(sensor_state),
  };
  // An earlier task, if any, is left to run; only its handle is replaced.
  receiver.task_ =
      runtime->spawn_on(io, log_failure(kReceiverLogTarget, "Receive task", run_receive_task(std::move(context))));
  return receiver;
}

}  // namespace halvex::peltra
