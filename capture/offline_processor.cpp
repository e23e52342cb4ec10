// Offline processing: reader -> receiver batching -> pipeline -> frames.
#include "capture/offline_processor.h"

#include <arpa/inet.h>

#include "peltra/client/pipeline_builder.h"
#include "peltra/receiver/datagram_handler.h"
#include "runtime/channel.h"
#include "udp/address.h"

namespace halvex::capture {

// Runs each finished batch through the pipeline at once, taking every frame
// the assembler publishes before the next message can replace it.
class OfflineProcessor::PipelineSink final : public peltra::BatchSink {
 public:
  // Holds only references; the pipeline, frame reader, ready queue and spare pool belong to the
  // OfflineProcessor and must outlive this sink.
  PipelineSink(peltra::PointsPipeline& pipeline, peltra::FrameReader& frames, std::deque<HalvexFrameWrapper>& ready,
               std::vector<HalvexFrameWrapper>& spare)
      : pipeline_(pipeline), frames_(frames), ready_(ready), spare_(spare) {}

  // Every message goes through the pipeline in order, and the published count is checked after
  // each message rather than once per batch, since a later message could publish a newer frame
  // over one not yet taken. Always accepts, so the handler never holds a batch back.
  peltra::OfferResult offer(peltra::ReceiverBatch& batch) override {
    for (const peltra::ReceiverMessage& message : batch) {
      pipeline_.process_message(message);
      if (frames_.frames_published() != taken_) take();
    }
    batch.clear();  // accepted; the handler reserves a fresh batch
    return peltra::OfferResult::Accepted;
  }

 private:
  // Reuses a handed-back wrapper's storage when the spare pool has one; a frame is queued only
  // when try_update_latest succeeds, but taken_ is updated either way so the same count does not
  // trigger another take.
  void take() {
    HalvexFrameWrapper target;
    if (!spare_.empty()) {
      target = std::move(spare_.back());
      spare_.pop_back();
    }
    if (frames_.try_update_latest(target)) ready_.push_back(std::move(target));
    taken_ = frames_.frames_published();
  }

  peltra::PointsPipeline& pipeline_;
  peltra::FrameReader& frames_;
  std::deque<HalvexFrameWrapper>& ready_;
  std::vector<HalvexFrameWrapper>& spare_;
  std::uint64_t taken_ = 0;
};

OfflineProcessor::OfflineProcessor(CaptureReader reader)
    : reader_(std::move(reader)), counters_(std::make_shared<peltra::ReceiverCounters>()) {}

OfflineProcessor::~OfflineProcessor() {
  // The handler refers to the sink, the sink to the pipeline and the reader.
  handler_.reset();
  sink_.reset();
}

// Only the bind address's port is used, with the group address, to build the reader's filter; each
// failure is returned at once.
Result<std::unique_ptr<OfflineProcessor>> OfflineProcessor::open(const std::filesystem::path& path,
                                                                 const peltra::PeltraConfig& config) {
  const MulticastReceiverConfig& multicast = config.receiver.multicast;
  Result<udp::SocketAddress> bind = udp::parse_socket_addr(multicast.bind_addr);
  if (!bind.ok())
    return std::move(bind).error().context(fmt::format("Invalid bind address \"{}\"", multicast.bind_addr));
  Result<CaptureFilter> filter = CaptureFilter::from_text(multicast.group_addr, bind->port());
  if (!filter.ok()) return std::move(filter).error();
  Result<CaptureReader> reader = CaptureReader::open(path, *filter);
  if (!reader.ok()) return std::move(reader).error();
  return create(std::move(reader).value(), config);
}

Result<std::unique_ptr<OfflineProcessor>> OfflineProcessor::create(CaptureReader reader,
                                                                   const peltra::PeltraConfig& config) {
  if (Status valid = config.validate(); !valid.ok()) return std::move(valid).error();
  std::unique_ptr<OfflineProcessor> processor(new OfflineProcessor(std::move(reader)));
  // The pipeline is driven message by message; its input channel stays empty.
  auto [unused_sender, input] = make_channel<peltra::ReceiverBatch>(1);
  auto built = peltra::build_points_pipeline(config, std::move(input));
  if (!built.ok()) return std::move(built).error();
  processor->pipeline_ = std::move(built->pipeline);
  processor->frame_reader_ = std::make_unique<peltra::FrameReader>(std::move(built->reader));
  // The sink keeps references into the processor, which is heap-allocated so those addresses
  // survive returning the unique_ptr.
  processor->sink_ = std::make_unique<PipelineSink>(*processor->pipeline_, *processor->frame_reader_, processor->ready_,
                                                    processor->spare_);
  const peltra::ReceiverConfig& receiver = config.receiver;
  // Example: a recv_buffer_size of 9000 cuts longer datagrams to 9000 bytes; 1,048,576 gives
  // 65536.
  processor->slot_size_ = std::min<std::size_t>(receiver.recv_buffer_size, 65536);
  const peltra::BatchingRules rules{.batch_size = receiver.batch_size,
                                    .use_msg_timestamp = receiver.use_msg_timestamp,
                                    .peaks_per_frame = receiver.peaks_per_frame};
  processor->handler_ =
      std::make_unique<peltra::DatagramHandler>(rules, processor->counters_, nullptr, *processor->sink_);
  return processor;
}

// Reads datagrams only while no frame is waiting: one datagram can complete no frame or several,
// and frames queued by an earlier call are handed out without reading. Returns false when the
// reader ends with the queue empty.
Result<bool> OfflineProcessor::next_frame(HalvexFrameWrapper& target) {
  while (ready_.empty()) {
    Result<std::optional<CapturedDatagram>> next = reader_.next();
    if (!next.ok()) return std::move(next).error();
    if (!*next) return false;
    const CapturedDatagram& datagram = **next;
    // The live receiver cuts a datagram to its receive buffer; so does this.
    std::span<const std::uint8_t> payload = datagram.payload;
    if (payload.size() > slot_size_) payload = payload.first(slot_size_);
    if (first_time_ns_ == 0) first_time_ns_ = datagram.time_ns;
    last_time_ns_ = datagram.time_ns;
    peltra::Timestamp received;
    // Capture times before the epoch become 0 for the unsigned count; for example -5 ns is passed
    // as 0.
    received.set_count(static_cast<unsigned __int128>(datagram.time_ns < 0 ? 0 : datagram.time_ns));
    (void)handler_->handle(payload, received);
  }
  // The caller's previous frame goes to the spare pool so take() can reuse its storage for a later
  // frame.
  spare_.push_back(std::move(target));
  target = std::move(ready_.front());
  ready_.pop_front();
  ++frames_;
  return true;
}

// Read from the counters passed to the handler in create(), so it reflects what the handler has
// recorded so far.
peltra::PeltraReceiverDropsReport OfflineProcessor::receiver_drops() const {
  return peltra::PeltraReceiverDropsReport::from_counters(*counters_);
}

}  // namespace halvex::capture
