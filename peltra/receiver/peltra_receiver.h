// PeltraReceiver: the first stage of the sensor client. Its task receives the
// sensor's datagrams from a multicast group, mirrors them if asked, checks
// sequence IDs and hands batches of messages to the pipeline through a
// bounded channel, never waiting for it.
//
//   auto receiver = PeltraReceiver::create(config.receiver, eval);   // no socket yet
//   auto [tx, rx] = halvex::make_channel<ReceiverBatch>(config.receiver.channel_capacity);
//   auto started = start_receiver_task(std::move(*receiver), std::move(tx), mirror, sensor_state);
//
// start_receiver_task runs inside the runtime (Runtime::current()). Releasing
// the receiver logs its summary and cancels the task.
#pragma once

#include <memory>

#include "core/error.h"
#include "peltra/receiver/drops_report.h"
#include "peltra/receiver/receiver_config.h"
#include "peltra/receiver/receiver_message.h"
#include "peltra/receiver/sensor_state.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "udp/udp_sender.h"

namespace halvex::peltra {

using BatchSender = ChannelSender<ReceiverBatch>;
using BatchReceiver = ChannelReceiver<ReceiverBatch>;

class PeltraReceiver {
 public:
  // Validates the configuration (its error is returned unchanged). Opens nothing.
  static Result<PeltraReceiver> create(ReceiverConfig config, bool eval);

  PeltraReceiver(PeltraReceiver&& other) noexcept = default;
  PeltraReceiver& operator=(PeltraReceiver&& other) noexcept;
  PeltraReceiver(const PeltraReceiver&) = delete;
  PeltraReceiver& operator=(const PeltraReceiver&) = delete;
  // Logs "PeltraReceiver shutting down" and the drops summary, then cancels
  // the receive task if one was started.
  ~PeltraReceiver();

  // Reads each counter on its own (not one snapshot) and computes the rates.
  PeltraReceiverDropsReport generate_drops_report() const;

  const ReceiverConfig& config() const noexcept { return config_; }
  bool eval() const noexcept { return eval_; }
  // The receive task; invalid until started.
  const TaskHandle& task() const noexcept { return task_; }

 private:
  PeltraReceiver(ReceiverConfig config, bool eval);
  void release() noexcept;

  friend Result<PeltraReceiver> start_receiver_task(PeltraReceiver receiver, BatchSender sender,
                                                    std::shared_ptr<UdpSender> mirror, SharedSensorState sensor_state);

  ReceiverConfig config_;
  bool eval_ = false;
  std::shared_ptr<ReceiverCounters> counters_;  // null once moved from
  TaskHandle task_;
};

// Opens the multicast socket of the receiver's configuration, switches it to
// async mode and spawns the receive task on the current runtime; returns the
// receiver, now started. `mirror` (optional) gets every datagram unchanged;
// `sensor_state` (optional) is overwritten from every heartbeat. On failure
// everything given is released and the socket error returned.
Result<PeltraReceiver> start_receiver_task(PeltraReceiver receiver, BatchSender sender,
                                           std::shared_ptr<UdpSender> mirror, SharedSensorState sensor_state);

}  // namespace halvex::peltra
