// Point-stream simulator: scene generation, sending and pacing.
#include "points/simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "core/os_error.h"
#include "core/units.h"
#include "points/point_group_encoder.h"

namespace halvex::points {

namespace {

// Each group spans 128 µs of the frame, and each of its four blocks 128000 / 4 = 32000 ns.
constexpr std::int32_t kNanosPerGroup = 128'000;
constexpr std::int32_t kNanosPerBlock = kNanosPerGroup / 4;

// Splits wall-clock nanoseconds since the epoch into whole seconds and a remainder, e.g.
// 5250000000 ns gives 5 s and 250000000 ns.
void set_system_time(std::int64_t& seconds, std::int32_t& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  seconds = ns / 1'000'000'000;
  nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
}

}  // namespace

// Zero counts are raised to 1 so that the divisions and modulos in next and fill_point never
// divide by zero.
PointGroupGenerator::PointGroupGenerator(SceneConfig config)
    : config_(config),
      rng_(config.seed),
      frame_index_(config.first_frame_index),
      sequence_(config.first_sequence_number) {
  if (config_.groups_per_column == 0) config_.groups_per_column = 1;
  if (config_.columns_per_frame == 0) config_.columns_per_frame = 1;
}

// Returns false for a group the simulation treats as lost. Its position, sequence number and frame
// index have still advanced, so the receiver sees a gap as it would for a lost datagram.
bool PointGroupGenerator::next(PointGroupWrapper& group) {
  // The timestamp is taken at a frame's first group and shared by all of that frame's groups.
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

  // `groups_per_column` consecutive groups form one column, and each group covers 4 of its 4 *
  // groups_per_column steps. With 2 groups per column, group 3 lies in column 1 and starts at step
  // 4 of 8.
  const std::uint32_t column = group_in_frame_ / config_.groups_per_column;
  const std::uint32_t steps_per_column = 4 * config_.groups_per_column;
  const std::uint32_t first_step = 4 * (group_in_frame_ % config_.groups_per_column);
  for (std::uint32_t b = 0; b < 4; ++b) {
    const std::uint32_t step = first_step + b;
    // E.g. group 3, block 2: 3 * 128000 + 2 * 32000 = 448000 ns after the frame's start.
    const auto nanos = static_cast<std::int32_t>(group_in_frame_ * kNanosPerGroup + b * kNanosPerBlock);
    for (std::uint32_t j = 0; j < 8; ++j) {
      // Channel j covers rows j * steps_per_column to j * steps_per_column + steps_per_column - 1,
      // e.g. channel 1 of group 3 (2 groups per column) starts at row 8 + 4 = 12. Rows therefore
      // run from 0 to 32 * groups_per_column - 1.
      fill_point(group.blocks[b].points[j], column, j * steps_per_column + step, nanos);
    }
  }

  // The wrap makes the next call start a new frame with a new timestamp.
  if (++group_in_frame_ == groups_per_frame()) {
    group_in_frame_ = 0;
    ++frame_index_;
  }
  // The loss draw comes after the state has advanced, and it is made only when loss is positive,
  // so with no loss the generator draws only for noise.
  if (config_.loss > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < config_.loss) return false;
  return true;
}

// Maps a row onto elevations from -22.5° to +22.5° and a column onto azimuths from -45° to +45°,
// then places the point on a wall at wall_range whose distance varies by 5 % with azimuth.
void PointGroupGenerator::fill_point(PointDataWrapper& p, std::uint32_t column, std::uint32_t row,
                                     std::int32_t nanos) {
  const std::uint32_t rows = 32 * config_.groups_per_column;
  // rows - 1 is at least 31, so row 0 lands at -22.5° and the last row at +22.5°.
  const float elevation_deg = -22.5f + static_cast<float>(row) * 45.0f / static_cast<float>(rows - 1);
  // The max keeps a single column from dividing by zero; that column sits at -45°.
  const float azimuth_deg =
      -45.0f + static_cast<float>(column) * 90.0f / static_cast<float>(std::max(config_.columns_per_frame - 1, 1u));
  const float el = elevation_deg * kDegToRad;
  const float az = azimuth_deg * kDegToRad;

  // At az = 30° the factor is sin(90°) = 1, giving 1.05 * wall_range.
  float range = config_.wall_range * (1.0f + 0.05f * std::sin(3.0f * az));
  float radial_vel = 0.0f;
  if (config_.noise > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < config_.noise) {
    // Far from the wall and from any neighbour: an isolated return.
    range = config_.wall_range * std::uniform_real_distribution<float>(2.0f, 5.0f)(rng_);
    radial_vel = std::uniform_real_distribution<float>(-20.0f, 20.0f)(rng_);
  }

  p = PointDataWrapper{};
  p.nanosecs_since_frame = nanos;
  // The column sits above bit 12 and the row fills the low 12 bits: column 3, row 12 gives 0x300C.
  p.point_index = (column << 12) | (row & 0xfff);
  // Standard spherical-to-Cartesian conversion, with azimuth measured in the x-y plane and
  // elevation measured from it.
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

// Keeps a byte copy of the destination in inline storage; addr_len must not exceed its size, which
// open checks for sockaddr_in.
DatagramSender::DatagramSender(UniqueFd fd, const void* addr, unsigned addr_len)
    : fd_(std::move(fd)), addr_len_(addr_len) {
  std::memcpy(addr_, addr, addr_len);
}

Result<DatagramSender> DatagramSender::open(const SenderConfig& config) {
  static_assert(sizeof(sockaddr_in) <= sizeof(addr_));
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  const std::string& text = config.destination;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error::format("invalid destination address: {}", text);
  const std::string host = text.substr(0, colon);
  char* end = nullptr;
  errno = 0;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // This rejects an empty port, trailing characters after the digits, a range error and ports
  // above 65535.
  if (colon + 1 == text.size() || *end != '\0' || errno != 0 || port > 65535 ||
      ::inet_pton(AF_INET, host.c_str(), &dest.sin_addr) != 1) {
    return Error::format("invalid destination address: {}", text);
  }
  dest.sin_port = htons(static_cast<std::uint16_t>(port));

  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return os_error(errno).context("socket");
  // The fd is read before ownership moves into the sender, so the options below can still be set;
  // any early return then closes the socket along with the sender.
  const int fd = socket.get();
  DatagramSender sender(std::move(socket), &dest, sizeof dest);

  if (IN_MULTICAST(ntohl(dest.sin_addr.s_addr))) {
    in_addr iface{};
    if (::inet_pton(AF_INET, config.interface_addr.c_str(), &iface) != 1) {
      return Error::format("invalid interface address: {}", config.interface_addr);
    }
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
      return os_error(errno).context("IP_MULTICAST_IF");
    }
    // Clamped to 255, the largest value an IPv4 TTL can hold.
    const int ttl = static_cast<int>(std::min<std::uint32_t>(config.ttl, 255));
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
      return os_error(errno).context("IP_MULTICAST_TTL");
    }
    // Loopback lets a receiver on the same host get the datagrams.
    const int loop = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
      return os_error(errno).context("IP_MULTICAST_LOOP");
    }
  }
  return sender;
}

Status DatagramSender::send(std::span<const std::uint8_t> datagram) {
  const ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(addr_),
                             static_cast<socklen_t>(addr_len_));
  if (n < 0) return os_error(errno).context("sendto");
  return success();
}

// Paces groups against a schedule fixed at `start`, so a late wake-up delays only that group and
// never shifts the ones after it.
SimulatorStats run_simulator(PointGroupGenerator& generator, DatagramSender& sender, const SimulatorRun& run,
                             const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  SimulatorStats stats;
  PointGroupWrapper group;
  std::vector<std::uint8_t> datagram;
  // frames 0 runs until `stop`; otherwise, e.g., 2 frames of 10 groups plus 3 trailing groups
  // gives 23.
  const std::uint64_t total_groups =
      run.frames == 0 ? 0 : run.frames * generator.groups_per_frame() + run.trailing_groups;
  // A rate of zero or below falls back to one group per second.
  const double rate = run.groups_per_second > 0 ? run.groups_per_second : 1.0;
  const auto start = Clock::now();

  // `stop` is checked once per group, so stopping can wait up to one pacing interval.
  for (std::uint64_t i = 0; (total_groups == 0 || i < total_groups) && !stop.load(); ++i) {
    // Group i is due i / rate seconds after start, e.g. at 1000 groups/s group 250 is due at 250
    // ms. A group that is already due is sent without sleeping, so a late run catches up.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    // A lost group still uses its slot in the schedule.
    if (!generator.next(group)) {
      ++stats.groups_lost;
      continue;
    }
    // Encoding and sending failures are counted together; the datagram buffer is reused on each
    // pass.
    if (!encode_point_group(group, datagram) || !sender.send(datagram)) {
      ++stats.send_errors;
      continue;
    }
    ++stats.groups_sent;
  }
  return stats;
}

}  // namespace halvex::points
