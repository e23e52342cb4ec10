// Sequence checking, batching and the non-blocking hand-over to the pipeline.
#include "peltra/receiver/datagram_handler.h"

#include <utility>

#include "log/log.h"

namespace halvex::peltra {

// Both SequenceTracks bind references into *counters_, so counters_ must be initialised before
// them; its declaration order above dsp_track_ gives that.
DatagramHandler::DatagramHandler(const BatchingRules& rules, std::shared_ptr<ReceiverCounters> counters,
                                 SharedSensorState sensor_state, BatchSink& sink)
    : rules_(rules),
      counters_(std::move(counters)),
      sensor_state_(std::move(sensor_state)),
      sink_(sink),
      parse_warnings_(kReceiverLogTarget, "Failed to parse packet"),
      dsp_track_("DSP", counters_->dsp_received, counters_->dsp_dropped, counters_->dsp_duplicates,
                 "DSP duplicate sequence ID", "DSP sequence drop detected"),
      heartbeat_track_("Heartbeat", counters_->heartbeat_received, counters_->heartbeat_dropped,
                       counters_->heartbeat_duplicates, "Heartbeat duplicate sequence ID",
                       "Heartbeat sequence drop detected") {
  // With no frame size, or a frame size of zero, only batch_size closes a batch. A frame of 64
  // peaks gives last ramp 63, so the DSP message with ramp_count 63 ends the frame.
  if (rules_.peaks_per_frame && *rules_.peaks_per_frame > 0) {
    ends_frames_ = true;
    last_ramp_of_frame_ = static_cast<std::uint16_t>(*rules_.peaks_per_frame - 1);
  }
  batch_.reserve(rules_.batch_size);
}

DatagramHandler::SequenceTrack::SequenceTrack(std::string_view kind_name, std::atomic<std::uint64_t>& received_count,
                                              std::atomic<std::uint64_t>& dropped_count,
                                              std::atomic<std::uint64_t>& duplicate_count,
                                              std::string_view duplicate_what, std::string_view drop_what) noexcept
    : kind(kind_name),
      received(received_count),
      dropped(dropped_count),
      duplicates(duplicate_count),
      duplicate_warnings(kReceiverLogTarget, duplicate_what),
      drop_warnings(kReceiverLogTarget, drop_what) {}

// The first ID only seeds last and counts neither as received nor as a gap. A repeat of the last
// ID counts as a duplicate, not as received.
void DatagramHandler::SequenceTrack::check(std::uint16_t sequence_id) {
  if (last) {
    const std::uint16_t previous = *last;
    if (sequence_id == previous) {
      duplicates.fetch_add(1, std::memory_order_relaxed);
      if (duplicate_warnings.admit()) HLOG_WARN(kReceiverLogTarget, "{} duplicate sequence ID: {}", kind, sequence_id);
    } else {
      // Modulo 65536: an ID that goes backwards counts as a long gap.
      const auto gap = static_cast<std::uint16_t>(sequence_id - previous - 1);
      if (gap > 0) {
        dropped.fetch_add(gap, std::memory_order_relaxed);
        if (drop_warnings.admit()) {
          HLOG_WARN(kReceiverLogTarget, "{} sequence drop detected: {} -> {} ({} dropped)", kind, previous, sequence_id,
                    gap);
        }
      }
      received.fetch_add(1, std::memory_order_relaxed);
    }
  }
  last = sequence_id;
}

bool DatagramHandler::handle(std::span<const std::uint8_t> datagram, const Timestamp& received_at) {
  // Opcodes 1-3 always parse, into a copy of their payload that nothing here
  // uses: skip them before the parser allocates that copy.
  if (datagram.size() >= kPacketOverhead && datagram[0] >= 1 && datagram[0] <= 3) return true;
  auto parsed = PeltraUdpPacket::parse(datagram);
  // A datagram that fails to parse is counted and skipped. Returning true keeps the receive loop
  // running.
  if (!parsed.ok()) {
    counters_->unparsed.fetch_add(1, std::memory_order_relaxed);
    if (parse_warnings_.admit()) HLOG_WARN(kReceiverLogTarget, "Failed to parse packet: {}", parsed.error().message());
    return true;
  }
  const PeltraUdpPacket& packet = *parsed;
  if (const auto* dsp = std::get_if<DspMessage>(&packet.payload)) {
    return handle_dsp(*dsp, packet.sequence_id, received_at);
  }
  if (const auto* health = std::get_if<HealthMessage>(&packet.payload)) {
    return handle_heartbeat(*health, packet.sequence_id, received_at);
  }
  return true;  // opcodes 1-3 and Sdl carry nothing the pipeline uses
}

bool DatagramHandler::handle_dsp(const DspMessage& parsed, std::uint16_t sequence_id, const Timestamp& received_at) {
  // The copy is appended first and restamped in place, so the batch carries the wall-clock receive
  // time unless use_msg_timestamp is set.
  DspMessage& message = std::get<DspMessage>(batch_.emplace_back(std::in_place_type<DspMessage>, parsed));
  if (!rules_.use_msg_timestamp) message.timestamp = received_at;
  dsp_track_.check(sequence_id);
  // A frame's last ramp flushes even a short batch, so no batch runs on past the end of a frame.
  const bool ends_frame = ends_frames_ && message.ramp_count == last_ramp_of_frame_;
  if (ends_frame || batch_.size() >= rules_.batch_size) return flush();
  return true;
}

bool DatagramHandler::handle_heartbeat(const HealthMessage& parsed, std::uint16_t sequence_id,
                                       const Timestamp& received_at) {
  // The heartbeat's sequence is checked before any flush, so it is counted even when that flush
  // finds the channel closed.
  heartbeat_track_.check(sequence_id);
  // A heartbeat always opens a new batch.
  if (!batch_.empty() && !flush()) return false;
  HealthMessage& heartbeat = std::get<HealthMessage>(batch_.emplace_back(std::in_place_type<HealthMessage>, parsed));
  if (!rules_.use_msg_timestamp) heartbeat.dsp.timestamp = received_at;
  // The sensor state sees the heartbeat after restamping, and before its embedded DSP message is
  // appended.
  if (sensor_state_) sensor_state_->update_from(heartbeat);
  // The embedded message follows its heartbeat; it takes no part in DSP
  // sequence checking and never ends a frame.
  const DspMessage embedded = heartbeat.dsp;  // copied first: the append may move the batch
  batch_.emplace_back(std::in_place_type<DspMessage>, embedded);
  if (batch_.size() >= rules_.batch_size) return flush();
  return true;
}

bool DatagramHandler::flush() {
  // The exchange hands the messages to outgoing and leaves batch_ empty with no reserved storage.
  ReceiverBatch outgoing = std::exchange(batch_, ReceiverBatch{});
  // The size is taken before the offer because an accepting sink moves from outgoing.
  const std::size_t count = outgoing.size();
  const OfferResult result = sink_.offer(outgoing);
  if (result == OfferResult::Accepted) {
    ++batches_accepted_;
    // The fresh batch_ from the exchange needs its capacity again.
    batch_.reserve(rules_.batch_size);
    return true;
  }
  // Rejected: the batch is thrown away whole, and its storage reused.
  outgoing.clear();
  batch_ = std::move(outgoing);
  if (batch_.capacity() < rules_.batch_size) batch_.reserve(rules_.batch_size);
  if (result == OfferResult::Full) {
    // fetch_add returns the value before the add. The warning fires on the first drop and whenever
    // the total lands exactly on a multiple of 1000, e.g. before 968 with count 32 gives 1000.
    const std::uint64_t before = counters_->backpressure_dropped.fetch_add(count, std::memory_order_relaxed);
    const std::uint64_t total = before + count;
    if (before == 0 || total % 1000 == 0) {
      HLOG_WARN(kReceiverLogTarget, "Dropped {} {} due to backpressure (total: {})", count, "batch", total);
    }
    // A full channel costs only this batch; only a closed channel returns false and ends the loop.
    return true;
  }
  HLOG_INFO(kReceiverLogTarget, "Downstream channel closed while sending {} - shutting down receiver", "batch");
  return false;
}

}  // namespace halvex::peltra
