// Simulator -> datagram bytes -> receiver batching -> pipeline -> frames,
// with the truth of each frame kept until its frame comes out.
#include "sim/simulated_drive.h"

#include <array>

#include <fmt/format.h>

#include "peltra/client/pipeline_builder.h"
#include "peltra/receiver/datagram_handler.h"
#include "runtime/channel.h"

namespace halvex::sim {

// Runs each finished batch through the pipeline at once and takes every
// frame the assembler publishes before the next message can replace it.
class SimulatedDrive::PipelineSink final : public peltra::BatchSink {
 public:
  PipelineSink(peltra::PointsPipeline& pipeline, peltra::FrameReader& frames, std::deque<HalvexFrameWrapper>& ready)
      : pipeline_(pipeline), frames_(frames), ready_(ready) {}

  peltra::OfferResult offer(peltra::ReceiverBatch& batch) override {
    for (const peltra::ReceiverMessage& message : batch) {
      pipeline_.process_message(message);
      if (frames_.frames_published() != taken_) {
        HalvexFrameWrapper frame;
        if (frames_.try_update_latest(frame)) ready_.push_back(std::move(frame));
        taken_ = frames_.frames_published();
      }
    }
    batch.clear();
    return peltra::OfferResult::Accepted;
  }

 private:
  peltra::PointsPipeline& pipeline_;
  peltra::FrameReader& frames_;
  std::deque<HalvexFrameWrapper>& ready_;
  std::uint64_t taken_ = 0;
};

SimulatedDrive::SimulatedDrive(Scene scene, const SensorSimulatorConfig& sensor)
    : simulator_(std::move(scene), sensor) {}

SimulatedDrive::~SimulatedDrive() {
  // The handler refers to the sink, the sink to the pipeline and the reader.
  handler_.reset();
  sink_.reset();
}

Result<std::unique_ptr<SimulatedDrive>> SimulatedDrive::create(Scene scene, SensorSimulatorConfig sensor,
                                                               peltra::PeltraConfig config) {
  std::unique_ptr<SimulatedDrive> drive(new SimulatedDrive(std::move(scene), sensor));
  const SensorSimulatorConfig& used = drive->simulator_.config();  // whole ramp pairs
  config.receiver.peaks_per_frame = used.ramps_per_frame;
  config.dsp.peaks_per_frame = used.ramps_per_frame;
  config.dsp.elevation_fov_deg = used.elevation_fov_deg;
  config.dsp.bandwidth_hz = used.bandwidth_hz;
  if (Status valid = config.validate(); !valid.ok()) return std::move(valid).error();
  // The pipeline is driven message by message; its input channel stays empty.
  auto [unused_sender, input] = make_channel<peltra::ReceiverBatch>(1);
  auto built = peltra::build_points_pipeline(config, std::move(input));
  if (!built.ok()) return std::move(built).error();
  drive->pipeline_ = std::move(built->pipeline);
  drive->frame_reader_ = std::make_unique<peltra::FrameReader>(std::move(built->reader));
  drive->sink_ = std::make_unique<PipelineSink>(*drive->pipeline_, *drive->frame_reader_, drive->ready_);
  const peltra::BatchingRules rules{.batch_size = config.receiver.batch_size,
                                    .use_msg_timestamp = config.receiver.use_msg_timestamp,
                                    .peaks_per_frame = config.receiver.peaks_per_frame};
  drive->handler_ = std::make_unique<peltra::DatagramHandler>(rules, std::make_shared<peltra::ReceiverCounters>(),
                                                              nullptr, *drive->sink_);
  SimulatedDrive* self = drive.get();
  drive->simulator_.record_truth([self](const FrameTruth& truth) { self->truths_.push_back(truth); });
  return drive;
}

Status SimulatedDrive::next(HalvexFrameWrapper& frame, FrameTruth& truth) {
  std::array<std::uint8_t, peltra::kHealthDatagramSize> buffer{};
  // A frame is published at its last ramp; a few frames' worth of datagrams
  // without one means the configuration never ends frames.
  const std::uint64_t limit = 4ull * simulator_.config().ramps_per_frame;
  for (std::uint64_t sent = 0; ready_.empty(); ++sent) {
    if (sent == limit) return Error(fmt::format("no frame after {} datagrams", sent));
    const SimulatedPacket& packet = simulator_.next();
    const std::size_t n = packet.encode(buffer.data());
    (void)handler_->handle(std::span<const std::uint8_t>(buffer.data(), n), packet.dsp.timestamp);
  }
  frame = std::move(ready_.front());
  ready_.pop_front();
  const std::int64_t time_ns =
      frame.header.timestamp_seconds * 1'000'000'000 + static_cast<std::int64_t>(frame.header.timestamp_nanoseconds);
  while (!truths_.empty() && truths_.front().time_ns < time_ns) truths_.pop_front();
  if (truths_.empty() || truths_.front().time_ns != time_ns)
    return Error(fmt::format("no ground truth for the frame at {} ns", time_ns));
  truth = std::move(truths_.front());
  truths_.pop_front();
  return success();
}

}  // namespace halvex::sim
