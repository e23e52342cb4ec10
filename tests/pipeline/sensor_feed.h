// Feeds the sensor simulator's datagrams through the receiver's own
// datagram handling (parse, sequence check, batching) into a batch sink, one
// sensor frame at a time, optionally losing chosen datagrams on the way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "peltra/contract/packet.h"
#include "peltra/pipeline/bridge.h"
#include "peltra/receiver/datagram_handler.h"
#include "sim/sensor_simulator.h"

namespace halvex::peltra::testing {

// Keeps every batch offered to it.
class CollectingSink : public BatchSink {
 public:
  OfferResult offer(ReceiverBatch& batch) override {
    batches.push_back(std::move(batch));
    return OfferResult::Accepted;
  }
  std::vector<ReceiverBatch> batches;
};

class SensorFeed {
 public:
  SensorFeed(sim::SensorSimulator& simulator, BatchSink& sink, std::size_t batch_size = 32)
      : simulator_(simulator),
        handler_(BatchingRules{batch_size, true, simulator.config().ramps_per_frame},
                 std::make_shared<ReceiverCounters>(), nullptr, sink) {}

  // One whole sensor frame, heartbeat first. `lose(packet)` true drops a
  // datagram before it reaches the receiver.
  void frame(const std::function<bool(const sim::SimulatedPacket&)>& lose = {}) {
    for (std::uint16_t i = 0; i < simulator_.config().ramps_per_frame; ++i) {
      const sim::SimulatedPacket& packet = simulator_.next();
      if (lose && lose(packet)) continue;
      const std::size_t n = packet.encode(buffer_.data());
      handler_.handle(std::span<const std::uint8_t>(buffer_.data(), n), packet.dsp.timestamp);
    }
  }

 private:
  sim::SensorSimulator& simulator_;
  DatagramHandler handler_;
  std::array<std::uint8_t, kHealthDatagramSize> buffer_{};
};

// A bridge that cuts frames at the simulator's last ramp, with no velocity
// correction and no bounds.
inline PeltraBridge make_bridge(const sim::SensorSimulator& simulator) {
  DspConfig dsp;
  dsp.peaks_per_frame = simulator.config().ramps_per_frame;
  dsp.elevation_fov_deg = simulator.config().elevation_fov_deg;
  Result<PeltraBridge> bridge =
      PeltraBridge::create(dsp, VelocityCorrection::disabled(), unit_reflectance_scale(), PointBounds{});
  if (!bridge.ok()) std::abort();
  return std::move(bridge).value();
}

// A wall 15 m ahead and a ball in front of it: no grazing surfaces, so every
// true point has similar grid neighbours.
inline sim::Scene wall_and_ball() {
  sim::Scene scene;
  scene.planes.push_back(sim::Plane{{1, 0, 0}, 15.0, 0.7f});
  scene.spheres.push_back(sim::MovingSphere{{9, 1, 0}, {0, 0, 0}, 1.5, 0.8f, 8.0});
  return scene;
}

}  // namespace halvex::peltra::testing
