// Point-stream simulator: scene scanning and paced sending.
#include "sim/point_simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "core/os_error.h"
#include "core/units.h"
#include "sim/point_group_encoder.h"

namespace halvex::sim {

namespace {

// Each group spans 128 microseconds of the frame and each of its four blocks 32 microseconds.
// These give the points' nanosecs_since_frame.
constexpr std::int32_t kNanosPerGroup = 128'000;
constexpr std::int32_t kNanosPerBlock = kNanosPerGroup / 4;
constexpr double kWallRipple = 0.05;  // the wall's range varies by 5 % across the field of view

// Splits wall-clock nanoseconds since the epoch into whole seconds and the remainder, the header's
// two timestamp fields.
void set_system_time(std::int64_t& seconds, std::int32_t& nanos) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  seconds = ns / 1'000'000'000;
  nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
}

}  // namespace

PointGroupGenerator::PointGroupGenerator(PointSimulatorConfig config)
    : config_(config),
      scene_(Scene::shell(config.wall_range, kWallRipple)),
      rng_(config.seed),
      frame_index_(config.first_frame_index),
      sequence_(config.first_sequence_number) {
  // Zero counts would divide by zero in next() and fill_point, so they become 1.
  if (config_.groups_per_column == 0) config_.groups_per_column = 1;
  if (config_.columns_per_frame == 0) config_.columns_per_frame = 1;
}

bool PointGroupGenerator::next(PointGroupWrapper& group) {
  // The clock is read only at a frame's first group, so every group of a frame carries the same
  // header time.
  if (group_in_frame_ == 0) set_system_time(frame_seconds_, frame_nanos_);

  HalvexHeaderWrapper& h = group.header;
  h = HalvexHeaderWrapper{};
  h.timestamp_seconds = frame_seconds_;
  h.timestamp_nanoseconds = frame_nanos_;
  h.frame_index = frame_index_;
  h.message_type = MessageType::PointGroup;
  h.device_type = DeviceType::Simulated;
  h.device_number = config_.device_number;
  h.proto_version = PROTO_VERSION;
  h.api_version = API_VERSION;
  h.firmware_version = {VersionKind::Firmware, VersionSuffix::Dev, 0, 1, 0};
  h.hdl_version = {VersionKind::Hdl, VersionSuffix::Dev, 0, 1, 0};
  group.sequence_number = sequence_++;
  group.auxiliary1 = 0;
  group.auxiliary2 = 0;

  const std::uint32_t column = group_in_frame_ / config_.groups_per_column;
  const std::uint32_t steps_per_column = 4 * config_.groups_per_column;
  // The groups of a column split its rows into runs of four steps, one step per block. Point j
  // covers a band of steps_per_column rows. With 2 groups per column, group 3 is column 1 with
  // steps 4..7, and point 2 of block 1 gets row 21 at 416000 ns.
  const std::uint32_t first_step = 4 * (group_in_frame_ % config_.groups_per_column);
  for (std::uint32_t b = 0; b < 4; ++b) {
    const std::uint32_t step = first_step + b;
    const auto nanos = static_cast<std::int32_t>(group_in_frame_ * kNanosPerGroup + b * kNanosPerBlock);
    for (std::uint32_t j = 0; j < 8; ++j) {
      fill_point(group.blocks[b].points[j], column, j * steps_per_column + step, nanos);
    }
  }

  if (++group_in_frame_ == groups_per_frame()) {
    group_in_frame_ = 0;
    ++frame_index_;
  }
  // Loss is drawn after the group is built. A dropped group has already used up its sequence
  // number and frame position, so the receiver sees a gap.
  if (config_.loss > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < config_.loss) return false;
  return true;
}

void PointGroupGenerator::fill_point(PointDataWrapper& p, std::uint32_t column, std::uint32_t row, std::int32_t nanos) {
  const std::uint32_t rows = 32 * config_.groups_per_column;
  // Rows spread evenly over -22.5..+22.5 degrees and columns over -45..+45. A single column sits
  // at -45 because the divisor is kept at least 1.
  const float elevation_deg = -22.5f + static_cast<float>(row) * 45.0f / static_cast<float>(rows - 1);
  const float azimuth_deg =
      -45.0f + static_cast<float>(column) * 90.0f / static_cast<float>(std::max(config_.columns_per_frame - 1, 1u));
  const float el = elevation_deg * kDegToRad;
  const float az = azimuth_deg * kDegToRad;

  const std::optional<Hit> hit = scene_.trace(az, el, 0.0);
  // A ray that hits nothing gives range 0, a point at the origin.
  float range = hit ? static_cast<float>(hit->range) : 0.0f;
  float radial_vel = 0.0f;
  if (config_.noise > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < config_.noise) {
    // Far from the wall and from any neighbour: an isolated return.
    range = config_.wall_range * std::uniform_real_distribution<float>(2.0f, 5.0f)(rng_);
    radial_vel = std::uniform_real_distribution<float>(-20.0f, 20.0f)(rng_);
  }

  p = PointDataWrapper{};
  p.nanosecs_since_frame = nanos;
  // The column goes in the upper bits and the row is masked to the low 12 bits (azimuth column <<
  // 12 | elevation row).
  p.point_index = (column << 12) | (row & 0xfff);
  p.x = range * std::cos(el) * std::cos(az);
  p.y = range * std::cos(el) * std::sin(az);
  p.z = range * std::sin(el);
  p.radial_vel = radial_vel;
  p.snr_linear = 20.0f;
  p.calibrated_reflectance = 0.5f;
  p.noise_mean_estimate = 1.0f;
  p.min_ramp_snr = 10.0f;
  p.drop_reason = kDropReasonSuccess;
}

PointSimulatorStats run_point_simulator(PointGroupGenerator& generator, const UdpSender& sender,
                                        const PointSimulatorRun& run, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  PointSimulatorStats stats;
  PointGroupWrapper group;
  std::vector<std::uint8_t> datagram;
  // Zero frames means no limit: the loop then runs until stop is set.
  const std::uint64_t total_groups =
      run.frames == 0 ? 0 : run.frames * generator.groups_per_frame() + run.trailing_groups;
  const double rate = run.groups_per_second > 0 ? run.groups_per_second : 1.0;
  const auto start = Clock::now();

  for (std::uint64_t i = 0; (total_groups == 0 || i < total_groups) && !stop.load(); ++i) {
    // Each due time comes from the start and the group's index, not from the previous send, so one
    // late group does not delay the rest. At 1000 groups/s group 250 is due 250 ms after start,
    // and groups that are behind go out without sleeping until they catch up.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    // A lost group still uses its time slot and its index.
    if (!generator.next(group)) {
      ++stats.groups_lost;
      continue;
    }
    // Encode failures and send failures are counted together.
    if (!encode_point_group(group, datagram) || !sender.send(datagram)) {
      ++stats.send_errors;
      continue;
    }
    ++stats.groups_sent;
  }
  return stats;
}

}  // namespace halvex::sim
