// The sensor's latest reported state, as carried by its heartbeats. Written
// by the receive task on every heartbeat, under a reader-writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "peltra/contract/packet.h"

namespace halvex::peltra {

struct SensorStateValues {
  std::array<std::uint8_t, 92> status{};  // the heartbeat's status block, kept whole
  std::uint64_t frame_count = 0;
  std::uint64_t ramps = 0;
  std::uint32_t total_drops_count = 0;
  std::array<std::uint8_t, 5> reserved{};  // heartbeat bytes 112..116
  Timestamp timestamp;                     // of the embedded DSP message
  std::uint8_t mirror_dir = 0;             // of the embedded DSP message
  std::uint64_t last_heartbeat_frame = 0;  // frame_count of the newest heartbeat
};

class SensorState {
 public:
  // Overwrites everything from one heartbeat (the write lock is held only for the copy).
  void update_from(const HealthMessage& heartbeat) {
    std::unique_lock lock(mutex_);
    values_.status = heartbeat.status;
    values_.frame_count = heartbeat.frame_count;
    values_.ramps = heartbeat.ramps;
    values_.total_drops_count = heartbeat.total_drops_count;
    values_.reserved = heartbeat.reserved;
    values_.timestamp = heartbeat.dsp.timestamp;
    values_.mirror_dir = heartbeat.dsp.mirror_dir;
    values_.last_heartbeat_frame = heartbeat.frame_count;
  }

  SensorStateValues snapshot() const {
    std::shared_lock lock(mutex_);
    return values_;
  }

 private:
  mutable std::shared_mutex mutex_;
  SensorStateValues values_;
};

using SharedSensorState = std::shared_ptr<SensorState>;

}  // namespace halvex::peltra
