// The simulator on a real multicast socket: pacing, frame limits and the
// impairments, seen by a plain receiving socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "peltra/simulator/simulator_streamer.h"

namespace halvex::peltra::sim {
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

TEST(SimulatorStreamer, RejectsMalformedAddresses) {
  StreamOptions options;
  options.destination = "239.1.1.1";
  EXPECT_FALSE(SimulatorStreamer::open(options).ok());
  options.destination = "239.1.1.1:70000";
  EXPECT_FALSE(SimulatorStreamer::open(options).ok());
  options.destination = "239.1.1.1:5000";
  options.interface_addr = "localhost";
  EXPECT_FALSE(SimulatorStreamer::open(options).ok());
}

TEST(SimulatorStreamer, StreamsWholeFramesAtTheSensorRate) {
  GroupSocket socket("239.255.10.1", 47101);
  StreamOptions options;
  options.destination = "239.255.10.1:47101";
  options.frames = 20;
  SimulatorConfig config;
  config.ramps_per_frame = 1024;
  SensorSimulator simulator(Scene::demo(), config);
  auto streamer = SimulatorStreamer::open(options);
  ASSERT_TRUE(streamer.ok()) << streamer.error().chain();

  StreamStats stats;
  std::thread sender([&] { stats = streamer->run(simulator); });
  std::uint64_t dsp = 0, health = 0;
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = socket.receive(buffer, sizeof buffer);
    if (n < 0) break;
    auto packet = PeltraUdpPacket::parse({buffer, static_cast<std::size_t>(n)});
    ASSERT_TRUE(packet.ok());
    if (packet->opcode == 4) ++dsp;
    if (packet->opcode == 5) ++health;
  }
  sender.join();
  EXPECT_EQ(stats.frames, 20u);
  EXPECT_EQ(stats.ramps, 20u * 1024);
  EXPECT_EQ(health, 20u);
  EXPECT_EQ(dsp, 20u * 1023);
  EXPECT_EQ(stats.datagrams_sent, dsp + health);
  // 20480 ramps at 16,384 ns each take 0.3355 s of sensor time.
  EXPECT_NEAR(stats.elapsed_s, 20.0 * 1024 * 16384e-9, 0.05);
}

TEST(SimulatorStreamer, ImpairmentsAreCountedAndAppearOnTheWire) {
  GroupSocket socket("239.255.10.2", 47102);
  StreamOptions options;
  options.destination = "239.255.10.2:47102";
  options.frames = 10;
  options.speed = 0;  // unpaced
  options.loss_probability = 0.02;
  options.duplicate_probability = 0.02;
  options.garbage_probability = 0.02;
  SimulatorConfig config;
  config.ramps_per_frame = 512;
  SensorSimulator simulator(Scene::demo(), config);
  auto streamer = SimulatorStreamer::open(options);
  ASSERT_TRUE(streamer.ok());
  StreamStats stats;
  std::thread sender([&] { stats = streamer->run(simulator); });
  std::uint64_t received = 0;
  std::uint8_t buffer[512];
  while (socket.receive(buffer, sizeof buffer) >= 0) ++received;
  sender.join();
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
  GroupSocket socket("239.255.10.3", 47103);
  StreamOptions options;
  options.destination = "239.255.10.3:47103";
  options.frames = 6;
  options.speed = 0;
  options.drop_last_ramp_every = 2;
  SimulatorConfig config;
  config.ramps_per_frame = 64;
  SensorSimulator simulator(Scene::demo(), config);
  auto streamer = SimulatorStreamer::open(options);
  ASSERT_TRUE(streamer.ok());
  StreamStats stats;
  std::thread sender([&] { stats = streamer->run(simulator); });
  std::uint64_t dsp = 0;
  std::vector<std::uint8_t> last_ramp_mirror_dirs;
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = socket.receive(buffer, sizeof buffer);
    if (n < 0) break;
    auto packet = PeltraUdpPacket::parse({buffer, static_cast<std::size_t>(n)});
    ASSERT_TRUE(packet.ok());
    const auto* message = std::get_if<DspMessage>(&packet->payload);
    if (message == nullptr) continue;
    ++dsp;
    if (message->ramp_count == 63) last_ramp_mirror_dirs.push_back(message->mirror_dir);
  }
  sender.join();
  EXPECT_EQ(stats.frames, 6u);
  EXPECT_EQ(stats.lost, 3u);
  EXPECT_EQ(stats.last_ramps_dropped, 3u);
  EXPECT_EQ(dsp, 6u * 63 - 3);
  EXPECT_EQ(last_ramp_mirror_dirs, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace halvex::peltra::sim
