// The receive task's per-datagram work, free of any socket or runtime: parse,
// check sequence IDs per message kind, collect messages into batches and
// offer full batches to the pipeline without waiting. Its per-datagram
// warnings are rate-limited: a sender decides how many datagrams arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "log/rate_limit.h"
#include "peltra/contract/packet.h"
#include "peltra/receiver/drops_report.h"
#include "peltra/receiver/receiver_message.h"
#include "peltra/receiver/sensor_state.h"

namespace halvex::peltra {

enum class OfferResult { Accepted, Full, Closed };

// Where finished batches go. `offer` must never wait; it moves from `batch`
// only when it accepts it.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual OfferResult offer(ReceiverBatch& batch) = 0;
};

struct BatchingRules {
  std::size_t batch_size = 32;
  bool use_msg_timestamp = false;
  std::optional<std::uint16_t> peaks_per_frame;
};

class DatagramHandler {
 public:
  DatagramHandler(const BatchingRules& rules, std::shared_ptr<ReceiverCounters> counters,
                  SharedSensorState sensor_state, BatchSink& sink);

  // Handles one datagram that arrived at `received_at` (wall clock). Returns
  // false once the pipeline has closed its end of the channel: the receive
  // loop must then end.
  bool handle(std::span<const std::uint8_t> datagram, const Timestamp& received_at);

  // Messages waiting for the next flush.
  std::size_t pending() const noexcept { return batch_.size(); }
  // Batches the sink has accepted so far.
  std::uint64_t batches_accepted() const noexcept { return batches_accepted_; }

 private:
  // Last sequence ID of one message kind, the counters it feeds and the
  // limits on its per-datagram warnings.
  struct SequenceTrack {
    SequenceTrack(std::string_view kind, std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& dropped,
                  std::atomic<std::uint64_t>& duplicates, std::string_view duplicate_what,
                  std::string_view drop_what) noexcept;

    std::string_view kind;  // "DSP" or "Heartbeat", as the log lines name it
    std::atomic<std::uint64_t>& received;
    std::atomic<std::uint64_t>& dropped;
    std::atomic<std::uint64_t>& duplicates;
    std::optional<std::uint16_t> last{};
    log::RateLimit duplicate_warnings;
    log::RateLimit drop_warnings;

    void check(std::uint16_t sequence_id);
  };

  bool handle_dsp(const DspMessage& parsed, std::uint16_t sequence_id, const Timestamp& received_at);
  bool handle_heartbeat(const HealthMessage& parsed, std::uint16_t sequence_id, const Timestamp& received_at);
  // Offers the batch in progress; false when the channel is closed.
  bool flush();

  BatchingRules rules_;
  std::uint16_t last_ramp_of_frame_ = 0;  // valid when ends_frames_
  bool ends_frames_ = false;
  std::shared_ptr<ReceiverCounters> counters_;
  SharedSensorState sensor_state_;
  BatchSink& sink_;
  log::RateLimit parse_warnings_;
  SequenceTrack dsp_track_;
  SequenceTrack heartbeat_track_;
  ReceiverBatch batch_;
  std::uint64_t batches_accepted_ = 0;
};

}  // namespace halvex::peltra
