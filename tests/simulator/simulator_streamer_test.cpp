// The simulator on a real multicast socket: pacing, frame limits and the
// impairments, seen by a plain receiving socket.
#include "sim/simulator_streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvex::sim {
namespace {

// A blocking multicast receiver with a receive timeout.
class GroupSocket {
 public:
  GroupSocket(const char* group, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    const int rcvbuf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ip_mreq mreq{};
    inet_pton(AF_INET, group, &mreq.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    timeval tv{0, 300'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~GroupSocket() { ::close(fd_); }
  // Length of the next datagram, or -1 after the timeout.
  ssize_t receive(std::uint8_t* buffer, std::size_t size) { return ::recv(fd_, buffer, size, 0); }

 private:
  int fd_ = -1;
};

// Streams `options` (to `group`:`port`) from a simulator of `ramps_per_frame`
// ramps on a thread while a socket joined beforehand hands every datagram to
// `on_datagram`, until nothing arrives for its timeout; the streamer's counters.
StreamStats stream_and_receive(const char* group, std::uint16_t port, StreamOptions options,
                               std::uint16_t ramps_per_frame,
                               const std::function<void(std::span<const std::uint8_t>)>& on_datagram) {
  GroupSocket socket(group, port);
  options.destination = std::string(group) + ":" + std::to_string(port);
  SensorSimulatorConfig config;
  config.ramps_per_frame = ramps_per_frame;
  SensorSimulator simulator(Scene::demo(), config);
  auto streamer = SimulatorStreamer::open(options);
  EXPECT_TRUE(streamer.ok()) << streamer.error().chain();
  if (!streamer.ok()) return {};
  StreamStats stats;
  std::thread sender([&] { stats = streamer->run(simulator); });
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = socket.receive(buffer, sizeof buffer);
    if (n < 0) break;
    on_datagram({buffer, static_cast<std::size_t>(n)});
  }
  sender.join();
  return stats;
}

TEST(SimulatorStreamer, RejectsMalformedAddresses) {
  const struct {
    const char* destination;
    const char* interface_addr;
  } cases[] = {
      {"239.1.1.1", "127.0.0.1"},        // no port
      {"239.1.1.1:70000", "127.0.0.1"},  // port out of range
      {"239.1.1.1:5000", "localhost"},   // interface not an address
  };
  for (const auto& c : cases) {
    StreamOptions options;
    options.destination = c.destination;
    options.interface_addr = c.interface_addr;
    EXPECT_FALSE(SimulatorStreamer::open(options).ok()) << c.destination << " via " << c.interface_addr;
  }
}

TEST(SimulatorStreamer, StreamsWholeFramesAtTheSensorRate) {
  StreamOptions options;
  options.frames = 20;
  std::uint64_t dsp = 0, health = 0;
  const StreamStats stats = stream_and_receive("239.255.10.1", 47101, options, 1024, [&](auto datagram) {
    auto packet = peltra::PeltraUdpPacket::parse(datagram);
    ASSERT_TRUE(packet.ok());
    if (packet->opcode == 4) ++dsp;
    if (packet->opcode == 5) ++health;
  });
  EXPECT_EQ(stats.frames, 20u);
  EXPECT_EQ(stats.ramps, 20u * 1024);
  EXPECT_EQ(health, 20u);
  EXPECT_EQ(dsp, 20u * 1023);
  EXPECT_EQ(stats.datagrams_sent, dsp + health);
  // 20480 ramps at 16,384 ns each take 0.3355 s of sensor time.
  EXPECT_NEAR(stats.elapsed_s, 20.0 * 1024 * 16384e-9, 0.05);
}

TEST(SimulatorStreamer, ImpairmentsAreCountedAndAppearOnTheWire) {
  StreamOptions options;
  options.frames = 10;
  options.speed = 0;  // unpaced
  options.loss_probability = 0.02;
  options.duplicate_probability = 0.02;
  options.garbage_probability = 0.02;
  std::uint64_t received = 0;
  const StreamStats stats = stream_and_receive("239.255.10.2", 47102, options, 512, [&](auto) { ++received; });
  EXPECT_EQ(stats.ramps, 5120u);
  EXPECT_GT(stats.lost, 40u);
  EXPECT_GT(stats.duplicated, 40u);
  EXPECT_GT(stats.garbage_sent, 40u);
  EXPECT_EQ(stats.datagrams_sent, stats.ramps - stats.lost + stats.duplicated + stats.garbage_sent);
  EXPECT_EQ(received, stats.datagrams_sent);
}

// Every second frame (frame counts 2, 4 and 6) goes out without its last
// ramp and nothing else is missing: the last ramps that arrive are those of
// frames 1, 3 and 5, scanned with mirror_dir 0.
TEST(SimulatorStreamer, DropsTheLastRampOfEveryNthFrame) {
  StreamOptions options;
  options.frames = 6;
  options.speed = 0;
  options.drop_last_ramp_every = 2;
  std::uint64_t dsp = 0;
  std::vector<std::uint8_t> last_ramp_mirror_dirs;
  const StreamStats stats = stream_and_receive("239.255.10.3", 47103, options, 64, [&](auto datagram) {
    auto packet = peltra::PeltraUdpPacket::parse(datagram);
    ASSERT_TRUE(packet.ok());
    const auto* message = std::get_if<peltra::DspMessage>(&packet->payload);
    if (message == nullptr) return;
    ++dsp;
    if (message->ramp_count == 63) last_ramp_mirror_dirs.push_back(message->mirror_dir);
  });
  EXPECT_EQ(stats.frames, 6u);
  EXPECT_EQ(stats.lost, 3u);
  EXPECT_EQ(stats.last_ramps_dropped, 3u);
  EXPECT_EQ(dsp, 6u * 63 - 3);
  EXPECT_EQ(last_ramp_mirror_dirs, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace halvex::sim
