// The sensor simulator's demo scene (a corridor with moving balls, a few
// false detections) as the receiver hands it to the pipeline, and every
// pipeline stage's output on it, recorded once: the input of the pipeline
// benchmark and the baseline other benchmarks of the data path compare with.
#pragma once

#include <memory>
#include <vector>

#include "peltra/pipeline/points_pipeline.h"
#include "peltra/receiver/datagram_handler.h"
#include "sim/sensor_simulator.h"

namespace halvex::peltra::bench {

constexpr double kSensorMessagesPerSecond = 61'035.0;  // one ramp every 16,384 ns
constexpr unsigned kStreamFrames = 3;
inline const std::vector<std::uint8_t> kMissingRows{66, 130};

struct CollectingSink : BatchSink {
  OfferResult offer(ReceiverBatch& batch) override {
    batches.push_back(std::move(batch));
    return OfferResult::Accepted;
  }
  std::vector<ReceiverBatch> batches;
};

inline PeltraBridge make_bridge(std::uint16_t ramps_per_frame) {
  DspConfig dsp;
  dsp.peaks_per_frame = ramps_per_frame;
  dsp.pfa = 1e-4f;
  return PeltraBridge::create(dsp, VelocityCorrection::disabled(), unit_reflectance_scale(), PointBounds{}).value();
}

// The receiver's batches for a few sensor frames, and every stage's output
// on them, recorded once.
struct Stream {
  Stream() {
    sim::SensorSimulatorConfig config;
    config.noise_point_probability = 0.001;
    sim::SensorSimulator simulator(sim::Scene::demo(), config);
    ramps_per_frame = config.ramps_per_frame;
    BatchingRules rules{32, true, ramps_per_frame};
    DatagramHandler handler(rules, std::make_shared<ReceiverCounters>(), nullptr, sink);
    std::vector<std::uint8_t> buffer(kHealthDatagramSize);
    for (unsigned i = 0; i < kStreamFrames * ramps_per_frame; ++i) {
      const sim::SimulatedPacket& packet = simulator.next();
      const std::size_t n = packet.encode(buffer.data());
      handler.handle(std::span<const std::uint8_t>(buffer.data(), n), packet.dsp.timestamp);
    }
    for (const ReceiverBatch& b : sink.batches) {
      for (const ReceiverMessage& m : b) dsp_messages += std::holds_alternative<DspMessage>(m) ? 1 : 0;
    }

    PeltraBridge bridge = make_bridge(ramps_per_frame);
    MessageList out;
    for (const ReceiverBatch& b : sink.batches) {
      for (const ReceiverMessage& m : b) {
        out.clear();
        std::visit([&](const auto& message) { bridge.process(message, out); }, m);
        for (std::size_t i = 0; i < out.size(); ++i) {
          bridged.push_back(out[i]);
          if (std::holds_alternative<PointBlock>(out[i])) points += 8;
        }
      }
    }
    SpatialOutlierFilter filter(SpatialOutlierConfig{});
    for (const PipelineMessage& m : bridged) {
      const MessageList& o = filter.process(m);
      for (std::size_t i = 0; i < o.size(); ++i) filtered.push_back(o[i]);
    }
    ElevationInterpolator interpolator =
        ElevationInterpolator::create(ElevationInterpConfig{5.0f, 0.25f, kMissingRows}).value();
    for (const PipelineMessage& m : filtered) {
      const MessageList& o = interpolator.process(m);
      for (std::size_t i = 0; i < o.size(); ++i) interpolated.push_back(o[i]);
    }
  }

  CollectingSink sink;
  std::uint16_t ramps_per_frame = 0;
  std::uint64_t dsp_messages = 0;
  std::uint64_t points = 0;
  std::vector<PipelineMessage> bridged;
  std::vector<PipelineMessage> filtered;
  std::vector<PipelineMessage> interpolated;
};

inline const Stream& stream() {
  static const Stream s;
  return s;
}

// The client's whole pipeline with the settings the stream was recorded for,
// and the reader of the frames it makes.
struct WholePipeline {
  explicit WholePipeline(std::pair<FrameAssembler, FrameReader> assembled = FrameAssembler::create(true))
      : channel(make_channel<ReceiverBatch>(1)),
        pipeline(std::move(channel.second), make_bridge(stream().ramps_per_frame),
                 SpatialOutlierFilter(SpatialOutlierConfig{}),
                 ElevationInterpolator::create(ElevationInterpConfig{5.0f, 0.25f, kMissingRows}).value(),
                 std::move(assembled.first)),
        reader(std::move(assembled.second)) {}

  std::pair<ChannelSender<ReceiverBatch>, ChannelReceiver<ReceiverBatch>> channel;
  PointsPipeline pipeline;
  FrameReader reader;
};

}  // namespace halvex::peltra::bench
