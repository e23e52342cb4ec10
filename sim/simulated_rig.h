// Several simulated sensors on one vehicle, in process: one SimulatedDrive
// (simulator and client pipeline) per sensor, all driven by the same motion
// through copies of the same scene. Each sensor sits at its mount, keeps its
// own clock (true time + its offset) and starts its frames at its own
// phase; frames come out in the order they complete in true time, each with
// its sensor's index and truth (which holds the vehicle's pose, the mount
// and the clock offset too).
//
//   sim::SensorSimulatorConfig vehicle;
//   vehicle.motion.velocity = {10, 0, 0};
//   vehicle.motion.yaw_rate = 0.4;
//   std::vector<sim::RigSensor> sensors(2);
//   sensors[1].mount.translation = {-1, 0.5, 0};
//   sensors[1].mount.rotation = sim::Rotation::about_z(M_PI);
//   sensors[1].clock_offset_ns = 3'000'000;
//   auto rig = sim::SimulatedRig::create(sim::Scene::street(), vehicle, sensors);
//   HalvexFrameWrapper frame;
//   sim::FrameTruth truth;
//   Result<std::size_t> sensor = rig.value()->next(frame, truth);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "frame/wrappers.h"
#include "peltra/client/peltra_config.h"
#include "sim/ground_truth.h"
#include "sim/simulated_drive.h"

namespace halvex::sim {

struct RigSensor {
  std::string name;  // for its truth
  Mount mount;
  std::int64_t clock_offset_ns = 0;  // its clock minus true time
  std::int64_t frame_phase_ns = 0;   // its first frame starts this long after the vehicle's drive time 0
};

class SimulatedRig {
 public:
  // `vehicle` is every sensor's configuration but for the mount, clock
  // offset and phase (from `sensors`) and the seed (sensor i: seed + i).
  // Phases must not be negative.
  static Result<std::unique_ptr<SimulatedRig>> create(
      const Scene& scene, const SensorSimulatorConfig& vehicle, const std::vector<RigSensor>& sensors,
      const peltra::PeltraConfig& config = peltra::PeltraConfig::defaults());

  // The next frame to complete, of whichever sensor, and its truth; returns
  // the sensor's index.
  Result<std::size_t> next(HalvexFrameWrapper& frame, FrameTruth& truth);

  std::size_t size() const noexcept { return drives_.size(); }
  const SimulatedDrive& drive(std::size_t sensor) const noexcept { return *drives_[sensor]; }

 private:
  struct Pending {
    HalvexFrameWrapper frame;
    FrameTruth truth;
    std::int64_t completes_ns = 0;  // true time of the frame's last ramp
    bool made = false;
  };
  SimulatedRig() = default;
  Status refill(std::size_t sensor);

  std::vector<std::unique_ptr<SimulatedDrive>> drives_;
  std::vector<Pending> pending_;  // one made frame per sensor, not yet handed out
};

}  // namespace halvex::sim
