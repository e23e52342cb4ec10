// The point-stream simulator: the scene it generates and the datagrams it sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "points/copying_frame_slot.h"
#include "points/point_group_assembler.h"
#include "points/spn.h"
#include "sim/point_simulator.h"

namespace halvex::points {
namespace {

using sim::PointGroupGenerator;
using sim::PointSimulatorConfig;
using sim::PointSimulatorStats;

// The Euclidean norm of x, y and z, used as the range.
float range_of(const PointDataWrapper& p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z); }

TEST(Simulator, FramesOfConsecutiveGroupsWithRunningSequenceNumbers) {
  PointSimulatorConfig scene;
  // Three columns make six groups per frame, so the twelve groups cover frames 41 and 42.
  scene.columns_per_frame = 3;
  scene.first_frame_index = 41;
  scene.first_sequence_number = 0xfffffffeu;
  PointGroupGenerator gen(scene);
  ASSERT_EQ(gen.groups_per_frame(), 6u);
  PointGroupWrapper g;
  std::set<std::uint32_t> indices;
  for (std::uint32_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(gen.next(g));
    EXPECT_EQ(g.header.frame_index, 41 + i / 6);
    // The sum is unsigned, so it wraps. The expected sequence numbers run 0xfffffffe, 0xffffffff,
    // then 0 through 9.
    EXPECT_EQ(g.sequence_number, 0xfffffffeu + i);
    EXPECT_EQ(g.header.message_type, MessageType::PointGroup);
    EXPECT_EQ(g.header.device_id(), "SIM-001");
    EXPECT_EQ(g.header.proto_version, PROTO_VERSION);
    for (const auto& block : g.blocks) {
      for (const auto& p : block.points) {
        EXPECT_TRUE(p.valid());
        EXPECT_NEAR(range_of(p), 10.0f, 0.51f);
        // Only the first frame's 6 × 32 = 192 points are collected, and each must have its own
        // point_index.
        if (i < 6) {
          EXPECT_TRUE(indices.insert(p.point_index).second) << "each point of a frame is a distinct cell";
        }
      }
    }
  }
  EXPECT_EQ(indices.size(), 6u * 32u);
}

TEST(Simulator, LossAndNoiseAtTheirRates) {
  PointSimulatorConfig scene;
  scene.loss = 0.1;
  scene.noise = 0.05;
  PointGroupGenerator gen(scene);
  PointGroupWrapper g;
  int lost = 0, noisy = 0;
  constexpr int kGroups = 4000;
  // Noise is counted over all 4000 × 32 points, and the loss rate over the groups for which next
  // reports false. Tolerances are ±0.02 for loss and ±0.01 for noise.
  for (int i = 0; i < kGroups; ++i) {
    if (!gen.next(g)) ++lost;
    for (const auto& block : g.blocks)
      for (const auto& p : block.points) noisy += range_of(p) > 15.0f;
  }
  EXPECT_NEAR(lost / double(kGroups), 0.1, 0.02);
  EXPECT_NEAR(noisy / double(kGroups * 32), 0.05, 0.01);
}

TEST(Simulator, TheNoiseFilterRemovesTheNoiseAndKeepsTheWall) {
  PointSimulatorConfig scene;
  scene.noise = 0.02;
  PointGroupGenerator gen(scene);
  SinglePointNoiseFilter spn;
  int noise_kept = 0, noise_total = 0, wall_rejected = 0, wall_total = 0;
  PointGroupWrapper g;
  for (int i = 0; i < 2000; ++i) {
    gen.next(g);
    const PointGroupWrapper* out = spn.process(g);
    // The filter returns nothing for the first group. It gives that group back at i == 1.
    if (out == nullptr || i < 2) continue;  // the first group's blocks are rejected by design
    for (const auto& block : out->blocks) {
      for (const auto& p : block.points) {
        const bool noise = range_of(p) > 15.0f;
        (noise ? noise_total : wall_total)++;
        if (noise && p.valid()) ++noise_kept;
        if (!noise && !p.valid()) ++wall_rejected;
      }
    }
  }
  // The filter may keep fewer than 1 noise point in 20 and reject fewer than 1 wall point in 1000.
  EXPECT_LT(noise_kept, noise_total / 20) << noise_kept << " of " << noise_total;
  EXPECT_LT(wall_rejected, wall_total / 1000) << wall_rejected << " of " << wall_total;
}

TEST(Simulator, SendsDecodableDatagramsToAUnicastDestination) {
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system choose a port, and getsockname then reads back the port it
  // chose.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // A 4 MiB receive buffer holds the whole burst until it is read after sending ends.
  const int rcvbuf = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  auto sender = UdpSender::create_via("127.0.0.1", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 1);
  ASSERT_TRUE(sender) << sender.error().chain();
  PointSimulatorConfig scene;
  scene.columns_per_frame = 2;
  PointGroupGenerator gen(scene);
  std::atomic<bool> stop{false};
  const PointSimulatorStats stats = run_point_simulator(gen, *sender, {.groups_per_second = 20000, .frames = 3}, stop);
  // Two columns make four groups per frame, so 3 frames and 2 groups give 14 groups sent.
  EXPECT_EQ(stats.groups_sent, 3u * 4u + 2u) << "three frames and two groups of the next";

  CopyingFrameSlot slot;
  GroupCounters counters;
  SinglePointNoiseFilter spn;
  // The assembler is fed directly here, with no client or runtime.
  PointGroupAssembler assembler(spn, slot, counters, {});
  std::vector<std::uint8_t> buffer(65507);
  for (std::uint64_t i = 0; i < stats.groups_sent; ++i) {
    // Every datagram is already queued when the simulator returns, so a non-blocking receive must
    // find each one.
    const ssize_t n = recv(rx, buffer.data(), buffer.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    assembler.on_datagram(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
  close(rx);
  EXPECT_EQ(counters.processed.load(), stats.groups_sent);
  EXPECT_EQ(counters.dropped.load(), 0u);
  HalvexFrameWrapper frame;
  ASSERT_TRUE(slot.try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 2u) << "frame 0 is discarded, frame 2 is completed by the trailing groups";
  EXPECT_EQ(frame.points.size(), 4u * 32u);
  EXPECT_EQ(slot.frames_dropped(), 1u) << "frame 1 was replaced unread";
}

TEST(Simulator, RejectsBadAddresses) {
  // The bad destinations cover a missing port, a host name, a port above 65535, an empty port and
  // a malformed address.
  for (const char* dest : {"224.0.0.1", "nowhere:1", "224.0.0.1:99999", "224.0.0.1:", "1.2.3.4.5:6"}) {
    EXPECT_FALSE(UdpSender::create_via("127.0.0.1", dest, 1)) << dest;
  }
  // The interface must be given as an address, so the name "lo" is rejected.
  EXPECT_FALSE(UdpSender::create_via("lo", "224.0.0.1:5000", 1));
}

}  // namespace
}  // namespace halvex::points
