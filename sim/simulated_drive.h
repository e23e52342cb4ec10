// A simulated drive as a test sees it: the sensor simulator's datagrams go
// in process, without sockets, through the receiver's datagram handling and
// the sensor client's own pipeline (built from a client configuration, as
// the live client and offline processing build it), and every frame comes
// out with the ground truth of the rays it was made from.
//
//   sim::SensorSimulatorConfig sensor;
//   sensor.motion.velocity = {10, 0, 0};
//   sensor.velocity_noise_mps = 0.02;
//   auto drive = sim::SimulatedDrive::create(sim::Scene::street(), sensor);
//   HalvexFrameWrapper frame;
//   sim::FrameTruth truth;
//   for (int i = 0; i < 10; ++i) {
//     if (!drive.value()->next(frame, truth).ok()) break;
//     for (const PointDataWrapper& p : frame.points)
//       if (const sim::RayTruth* ray = truth.find(p); ray && ray->moving) ...
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/error.h"
#include "frame/wrappers.h"
#include "peltra/client/peltra_config.h"
#include "sim/ground_truth.h"
#include "sim/sensor_simulator.h"

namespace halvex::peltra {
class PointsPipeline;
class DatagramHandler;
class FrameReader;
}  // namespace halvex::peltra

namespace halvex::sim {

class SimulatedDrive {
 public:
  // `config` is the client's configuration; its ramps per frame and
  // elevation field of view are set to the simulator's. The pipeline's
  // defaults drop invalid points and run the spatial outlier filter.
  static Result<std::unique_ptr<SimulatedDrive>> create(Scene scene, SensorSimulatorConfig sensor,
                                                        peltra::PeltraConfig config = peltra::PeltraConfig::defaults());

  SimulatedDrive(const SimulatedDrive&) = delete;
  SimulatedDrive& operator=(const SimulatedDrive&) = delete;
  ~SimulatedDrive();

  // The next frame the pipeline publishes and the truth of its scan (the
  // frame's old content is recycled). Fails if no truth has the frame's time.
  Status next(HalvexFrameWrapper& frame, FrameTruth& truth);

  const SensorSimulator& simulator() const noexcept { return simulator_; }

 private:
  class PipelineSink;
  SimulatedDrive(Scene scene, const SensorSimulatorConfig& sensor);

  SensorSimulator simulator_;
  std::deque<FrameTruth> truths_;  // made, their frames not yet handed out
  std::deque<HalvexFrameWrapper> ready_;
  std::unique_ptr<peltra::PointsPipeline> pipeline_;
  std::unique_ptr<peltra::FrameReader> frame_reader_;
  std::unique_ptr<PipelineSink> sink_;
  std::unique_ptr<peltra::DatagramHandler> handler_;
};

}  // namespace halvex::sim
