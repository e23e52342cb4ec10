// A point-stream simulator: a synthetic scene sent as PointGroup datagrams,
// the way sensors that compute points themselves stream them. Used for demos
// without a sensor, and by the end-to-end tests and benchmarks.
//
// Scene: a gently curved wall (a rippled Scene::shell), scanned column by
// column (azimuth). Within a column each of the eight channels covers a band
// of elevation rows, one row per block, so consecutive blocks are consecutive
// elevation steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>

#include "core/error.h"
#include "core/unique_fd.h"
#include "frame/wrappers.h"
#include "sim/scene.h"
#include "udp/udp_sender.h"

namespace halvex::sim {

struct PointSimulatorConfig {
  std::uint32_t groups_per_column = 2;   // 4 elevation steps per group
  std::uint32_t columns_per_frame = 45;  // groups per frame = columns x groups_per_column
  float wall_range = 10.0f;              // metres
  double loss = 0.0;                     // probability that a group is lost (not sent; its sequence number is used)
  double noise = 0.0;                    // probability that a point is replaced by an isolated noise point
  std::uint32_t seed = 1;
  std::uint16_t device_number = 1;
  std::uint32_t first_frame_index = 0;
  std::uint32_t first_sequence_number = 0;
};

class PointGroupGenerator {
 public:
  explicit PointGroupGenerator(PointSimulatorConfig config);

  // Fills `group` with the next group of the scene. Returns false when the
  // group is to be lost rather than sent.
  bool next(PointGroupWrapper& group);

  std::uint32_t groups_per_frame() const noexcept { return config_.groups_per_column * config_.columns_per_frame; }
  const PointSimulatorConfig& config() const noexcept { return config_; }

 private:
  void fill_point(PointDataWrapper& p, std::uint32_t column, std::uint32_t row, std::int32_t nanos);

  PointSimulatorConfig config_;
  Scene scene_;
  std::mt19937 rng_;
  std::uint32_t frame_index_;
  std::uint32_t sequence_;
  std::uint32_t group_in_frame_ = 0;
  std::int64_t frame_seconds_ = 0;
  std::int32_t frame_nanos_ = 0;
};

struct PointSimulatorRun {
  double groups_per_second = 7813.0;  // 250,000 points per second
  std::uint64_t frames = 0;           // frames to send; 0 runs until `stop` is set
  // Groups of the next frame sent after the last whole one. A frame is
  // complete once a group of the next frame arrives: one such group suffices
  // without the noise filter, two with it (it returns each group one late).
  std::uint32_t trailing_groups = 2;
};

struct PointSimulatorStats {
  std::uint64_t groups_sent = 0;
  std::uint64_t groups_lost = 0;
  std::uint64_t send_errors = 0;
};

// Generates and sends groups at the given rate until the requested number of
// frames has been sent or `stop` becomes true.
PointSimulatorStats run_point_simulator(PointGroupGenerator& generator, const UdpSender& sender,
                                        const PointSimulatorRun& run, const std::atomic<bool>& stop);

}  // namespace halvex::sim
