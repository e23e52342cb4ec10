// One drive per sensor, each a frame ahead, merged by completion time.
#include "sim/simulated_rig.h"

#include <fmt/format.h>

#include "core/units.h"

namespace halvex::sim {

// Each sensor gets a copy of `vehicle` with its own name, mount and clock offset, a start time and
// drive start moved on by its phase, and seed + index; an empty list, a negative phase or a drive
// that cannot be made fails the whole rig, with the sensor's index in the error.
Result<std::unique_ptr<SimulatedRig>> SimulatedRig::create(const Scene& scene, const SensorSimulatorConfig& vehicle,
                                                           const std::vector<RigSensor>& sensors,
                                                           const peltra::PeltraConfig& config) {
  if (sensors.empty()) return Error("a rig needs at least one sensor");
  std::unique_ptr<SimulatedRig> rig(new SimulatedRig());
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const RigSensor& sensor = sensors[i];
    if (sensor.frame_phase_ns < 0)
      return Error(fmt::format("sensor {}: the frame phase must not be negative, got {} ns", i, sensor.frame_phase_ns));
    SensorSimulatorConfig own = vehicle;
    own.name = sensor.name;
    own.mount = sensor.mount;
    own.clock_offset_ns = sensor.clock_offset_ns;
    // The cast to unsigned is reached only after the phase check above; a phase of 5'000'000 ns
    // moves start_time_ns by 5 ms and drive_start_s by 0.005 s.
    own.start_time_ns = vehicle.start_time_ns + static_cast<std::uint64_t>(sensor.frame_phase_ns);
    own.drive_start_s = vehicle.drive_start_s + static_cast<double>(sensor.frame_phase_ns) * 1e-9;
    own.seed = vehicle.seed + static_cast<std::uint32_t>(i);
    auto drive = SimulatedDrive::create(scene, own, config);
    if (!drive) return std::move(drive).error().context(fmt::format("cannot simulate sensor {}", i));
    rig->drives_.push_back(std::move(drive).value());
  }
  // One slot per drive, none made yet, so the first next() makes a frame for every sensor.
  rig->pending_.resize(sensors.size());
  return rig;
}

Status SimulatedRig::refill(std::size_t sensor) {
  Pending& pending = pending_[sensor];
  if (Status made = drives_[sensor]->next(pending.frame, pending.truth); !made)
    return std::move(made).error().context(fmt::format("sensor {}", sensor));
  const auto ramps = static_cast<std::int64_t>(drives_[sensor]->simulator().config().ramps_per_frame);
  // Truth times are on the sensor's clock, so the offset is taken off to compare sensors in true
  // time, then the frame's remaining ramps are added: time 1'000'000, offset 3'000'000 and 400
  // ramps of 16,384 ns give -2'000'000 + 399 * 16,384 = 4'537'216.
  pending.completes_ns = pending.truth.time_ns - pending.truth.clock_offset_ns + (ramps - 1) * kRampPeriodNs;
  pending.made = true;
  return success();
}

Result<std::size_t> SimulatedRig::next(HalvexFrameWrapper& frame, FrameTruth& truth) {
  // Every sensor's next frame is made before one is handed out, so that a
  // sensor that fails does so before a frame leaves.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].made) continue;
    if (Status made = refill(i); !made) return std::move(made).error();
  }
  std::size_t first = 0;
  for (std::size_t i = 1; i < pending_.size(); ++i) {
    // Only a strictly earlier completion wins, so a tie goes to the lower sensor index.
    if (pending_[i].completes_ns < pending_[first].completes_ns) first = i;
  }
  frame = std::move(pending_[first].frame);
  truth = std::move(pending_[first].truth);
  // Only this slot is emptied, so the next call makes one new frame for this sensor while the
  // others keep theirs.
  pending_[first].made = false;
  return first;
}

}  // namespace halvex::sim
