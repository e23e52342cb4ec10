// The points client over real sockets: unicast on 127.0.0.1 and multicast on
// the loopback interface (run inside the private network namespace).
#include "points/points_client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "points/passthrough.h"
#include "points/spn.h"
#include "runtime/runtime.h"
#include "sim/point_group_encoder.h"
#include "sim/point_simulator.h"
#include "tests/points/group_fixtures.h"
#include "tests/points/log_capture.h"

namespace halvex::points {
namespace {

using namespace std::chrono_literals;
using sim::encode_point_group;
using sim::PointGroupGenerator;
using sim::PointSimulatorConfig;
using sim::PointSimulatorStats;
using testing::count_of;
using testing::framed_group;
using testing::logged_by;

// Checks the predicate first and sleeps 1 ms between checks, so it runs at least once even with a
// zero timeout. It returns false only after the deadline has passed with the predicate still
// false. The client works on runtime threads, so its counters change asynchronously and the tests
// poll them with this instead of reading them once.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The SPN case uses SpnConfig{2.2f, 0.3f, 1}. SpnConfig{2.2f, 0.3f, 2} is what lets two neighbours
// suffice in the spn tests.
std::unique_ptr<PointGroupHandler> handler(bool spn) {
  if (spn) return std::make_unique<SinglePointNoiseFilter>(SpnConfig{2.2f, 0.3f, 1});
  return std::make_unique<PassThroughProcessor>();
}

// PointsClient::create must run inside the runtime: CreationErrors shows that a direct call fails.
// The trailing false is always passed unchanged.
Result<std::unique_ptr<PointsClient>> make_client(Runtime& rt, const UdpReceiverConfig& config, bool spn,
                                                  bool filter_points = true, bool use_msg_stamps = false) {
  return rt.run_inside(
      [&] { return PointsClient::create(config, filter_points, use_msg_stamps, false, handler(spn)); });
}

// One byte buffer is reused for every group, and each group is built with framed_group. An ASSERT
// failing here only returns from this helper, so the calling test keeps running.
void send_groups(const UdpSender& sender, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> groups) {
  std::vector<std::uint8_t> bytes;
  for (auto [frame, sequence] : groups) {
    ASSERT_TRUE(encode_point_group(framed_group(frame, sequence), bytes));
    ASSERT_TRUE(sender.send(bytes));
  }
}

// Five groups go out: frame 5 with sequences 10 and 11, frame 6 with 14 and 15, and frame 7 with
// 16. The sequence jump from 11 to 14 loses 12 and 13.
TEST(PointsClient, UnicastFramesCountersAndBothWaysOfTakingAFrame) {
  Runtime rt(2);
  auto client = make_client(rt, UnicastReceiverConfig{"127.0.0.1:47311"}, /*spn=*/false);
  ASSERT_TRUE(client) << client.error().chain();
  auto sender = UdpSender::create_via("127.0.0.1", "127.0.0.1:47311", 1);
  ASSERT_TRUE(sender);

  HalvexFrameWrapper frame;
  // No frame has been completed yet, so the call reports false.
  EXPECT_FALSE((*client)->try_update_latest(frame));
  send_groups(*sender, {{5, 10}, {5, 11}, {6, 14}, {6, 15}, {7, 16}});
  // Wait for all five groups before reading the counters, because the datagrams are still being
  // processed on runtime threads.
  ASSERT_TRUE(eventually([&] { return (*client)->groups_processed() == 5; }));
  // The missing sequence numbers 12 and 13 make two dropped groups.
  EXPECT_EQ((*client)->groups_dropped(), 2u);
  // Frame 7's first group closes frame 6, which is the frame offered here. Frame 5 is not offered,
  // and frames_dropped stays 0 at the end.
  ASSERT_TRUE((*client)->try_update_latest(frame));
  EXPECT_EQ(frame.header.frame_index, 6u);
  // Frame 6 has two groups of 32 points each, 64 points in all.
  EXPECT_EQ(frame.points.size(), 64u);
  EXPECT_EQ(frame.header.message_type, MessageType::HalvexFrame);

  // A group of frame 8 closes frame 7, which holds only the single group with sequence 16, so it
  // has 32 points.
  send_groups(*sender, {{8, 17}});
  std::vector<std::uint8_t> small(64), large(1 << 16);
  ASSERT_TRUE(eventually([&] { return (*client)->groups_processed() == 6; }));
  // A 64-byte buffer cannot hold the encoded frame, so the move fails. The frame stays in the
  // slot, since the next call into the large buffer still gets it.
  EXPECT_FALSE((*client)->move_latest_into(small));
  const auto written = (*client)->move_latest_into(large);
  ASSERT_TRUE(written);
  HalvexFrameWrapper decoded;
  // The call returns the number of bytes written, and only that prefix of the buffer is decoded.
  ASSERT_TRUE(decoded.update_from_buffer(std::span(large).first(*written)));
  EXPECT_EQ(decoded.header.frame_index, 7u);
  EXPECT_EQ(decoded.points.size(), 32u);
  // The successful move emptied the slot, so a second move has nothing to give.
  EXPECT_FALSE((*client)->move_latest_into(large));
  // Frames 6 and 7 were read, one by each method, and neither was replaced unread.
  EXPECT_EQ((*client)->frames_read(), 2u);
  EXPECT_EQ((*client)->frames_dropped(), 0u);
}

TEST(PointsClient, HostileDatagramsAreSkipped) {
  Runtime rt(2);
  auto client = make_client(rt, UnicastReceiverConfig{"127.0.0.1:47312"}, /*spn=*/false);
  ASSERT_TRUE(client) << client.error().chain();
  auto sender = UdpSender::create_via("127.0.0.1", "127.0.0.1:47312", 1);
  ASSERT_TRUE(sender);

  std::vector<std::uint8_t> good;
  ASSERT_TRUE(encode_point_group(framed_group(1, 0), good));
  // A segment table claiming far more data than the datagram holds, one
  // claiming 511 segments, a truncated message, and noise.
  const std::vector<std::uint8_t> huge_segment = [&] {
    // Each hostile variant copies the good datagram and alters its header bytes, so everything
    // except the header stays well formed.
    auto b = good;
    b[4] = 0xff, b[5] = 0xff, b[6] = 0xff, b[7] = 0x1f;
    return b;
  }();
  const std::vector<std::uint8_t> many_segments = [&] {
    auto b = good;
    b[0] = 0xfe, b[1] = 0x01;
    return b;
  }();
  // Only the first half of the good datagram is kept.
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const std::vector<std::uint8_t> noise(1400, 0xa5);
  for (const std::vector<std::uint8_t>* d : {&huge_segment, &many_segments, &truncated, &noise})
    ASSERT_TRUE(sender->send(*d));
  // An empty datagram is sent too.
  ASSERT_TRUE(sender->send({}));
  // The good datagram comes last. Once it is counted, every earlier datagram has already been
  // handled.
  ASSERT_TRUE(sender->send(good));
  ASSERT_TRUE(eventually([&] { return (*client)->groups_processed() == 1; }));
  // The 20 ms wait after the good group is counted shows that no hostile datagram was counted as a
  // processed group either.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*client)->groups_processed(), 1u);
}

TEST(PointsClient, CreationErrors) {
  Runtime rt(1);
  // An address that cannot be parsed fails creation. The message is not checked here.
  auto bad = make_client(rt, UnicastReceiverConfig{"not an address"}, true);
  EXPECT_FALSE(bad);
  // A multicast group that is not an IPv4 literal fails with the exact message checked below.
  auto bad_group =
      make_client(rt, MulticastReceiverConfig::with_interface("0.0.0.0:47313", "nonsense", "127.0.0.1"), true);
  ASSERT_FALSE(bad_group);
  EXPECT_EQ(bad_group.error().message(), "invalid IPv4 address syntax");
  // Called directly instead of through make_client, so it runs outside the runtime.
  auto outside = PointsClient::create(UnicastReceiverConfig{"127.0.0.1:47314"}, true, false, false, handler(true));
  EXPECT_FALSE(outside) << "must be created inside a runtime";
}

TEST(PointsClient, ReleasingFreesThePort) {
  Runtime rt(2);
  // Each round's client is destroyed at the end of the loop body. Binding the same port again in
  // the next round only works if that client released its socket.
  for (int i = 0; i < 3; ++i) {
    auto client = make_client(rt, UnicastReceiverConfig{"127.0.0.1:47315"}, true);
    ASSERT_TRUE(client) << "round " << i << ": " << client.error().chain();
  }
}

TEST(PointsClient, DropReport) {
  const std::string log = logged_by([] {
    Runtime rt(2);
    auto client = make_client(rt, UnicastReceiverConfig{"127.0.0.1:47316"}, /*spn=*/false);
    if (!client) return;
    auto sender = UdpSender::create_via("127.0.0.1", "127.0.0.1:47316", 1);
    // Sequences 0, 1, 2 and 5 lose 3 and 4, so two groups are dropped out of the six the sender
    // numbered.
    send_groups(*sender, {{1, 0}, {2, 1}, {3, 2}, {4, 5}});
    eventually([&] { return (*client)->groups_processed() == 4; });
    HalvexFrameWrapper frame;
    (*client)->try_update_latest(frame);
    // Destroying the client while the runtime is still alive writes the shutdown report that is
    // checked below.
    client->reset();
  });
  // Each rate is dropped over dropped plus processed. Frames give 1 of 2, which is 50%. Groups
  // give 2 of 6, which is printed as 33.333332062% in 32-bit floats.
  const char* expected[] = {
      "INFO  points_client::points_client] PointsClient shutting down\n",
      "INFO  points_client::points_client] Total processed frames: 1\n",
      "INFO  points_client::points_client] Total processed point groups: 4\n",
      "WARN  points_client::points_client] Dropped frames: 1 [50.000000000%]\n",
      "WARN  points_client::points_client] Dropped point groups: 2 [33.333332062%]\n",
  };
  std::size_t from = 0;
  for (const char* line : expected) {
    const auto at = log.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << log;
    // The search restarts where the previous line was found, so the lines must appear in this
    // order. Lines may appear elsewhere in the log as well.
    if (at != std::string::npos) from = at;
  }

  // This client never receives anything and is destroyed at the end of the lambda. Its report uses
  // the "No dropped" lines and a zero total, each exactly once.
  const std::string quiet = logged_by([] {
    Runtime rt(1);
    auto client = make_client(rt, UnicastReceiverConfig{"127.0.0.1:47317"}, true);
  });
  EXPECT_EQ(count_of(quiet, "INFO  points_client::points_client] No dropped frames\n"), 1) << quiet;
  EXPECT_EQ(count_of(quiet, "INFO  points_client::points_client] No dropped point groups\n"), 1) << quiet;
  EXPECT_EQ(count_of(quiet, "Total processed frames: 0\n"), 1) << quiet;
}

// A simulated scene with noise, sent to a multicast group on the loopback
// interface; every frame taken is checked point by point.
struct StreamResult {
  // Frames taken by try_update_latest during the run and once at the end.
  std::uint64_t frames = 0;
  std::uint64_t points = 0;
  // Points beyond a range of 15 in the frames taken. The simulated wall lies near range 10.
  std::uint64_t noise_points = 0;
  std::uint64_t groups_processed = 0;
  std::uint64_t groups_dropped = 0;
  PointSimulatorStats sent;
};

StreamResult stream_through(bool spn, double loss, std::uint16_t port) {
  StreamResult result;
  Runtime rt(2);
  auto client = make_client(
      rt, MulticastReceiverConfig::with_interface(fmt::format("0.0.0.0:{}", port), "224.0.0.91", "127.0.0.1"), spn);
  EXPECT_TRUE(client) << client.error().chain();
  if (!client) return result;
  auto sender = UdpSender::create_via("127.0.0.1", fmt::format("224.0.0.91:{}", port), 1);
  EXPECT_TRUE(sender);
  if (!sender) return result;

  PointSimulatorConfig scene;
  scene.noise = 0.03;
  scene.loss = loss;
  PointGroupGenerator generator(scene);
  std::atomic<bool> stop{false};
  std::atomic<bool> sending{true};
  std::thread sim([&] {
    result.sent = run_point_simulator(generator, *sender, {.groups_per_second = 30000, .frames = 12}, stop);
    // Set only after run_point_simulator returns, which ends the polling loop.
    sending = false;
  });
  HalvexFrameWrapper frame;
  auto take = [&] {
    if (!(*client)->try_update_latest(frame)) return;
    ++result.frames;
    for (const auto& p : frame.points) {
      ++result.points;
      if (std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) > 15.0f) ++result.noise_points;
      EXPECT_TRUE(p.valid());
    }
  };
  while (sending.load()) {
    take();
    std::this_thread::sleep_for(2ms);
  }
  sim.join();
  // Waits at most 2 s for the client to catch up. The result is not checked here; the tests
  // compare groups_processed with groups_sent themselves.
  eventually([&] { return (*client)->groups_processed() == result.sent.groups_sent; }, 2000ms);
  // One last take picks up a frame completed after the loop stopped.
  take();
  result.groups_processed = (*client)->groups_processed();
  result.groups_dropped = (*client)->groups_dropped();
  return result;
}

TEST(PointsClientMulticast, NoiseFilterRemovesIsolatedPoints) {
  const StreamResult r = stream_through(/*spn=*/true, 0.0, 47320);
  EXPECT_EQ(r.groups_processed, r.sent.groups_sent);
  EXPECT_EQ(r.groups_dropped, 0u);
  EXPECT_GE(r.frames, 3u);
  EXPECT_GT(r.points, 0u);
  // The scene has 3% noise. With the filter, fewer than 1 point in 500 may lie beyond range 15.
  EXPECT_LT(r.noise_points, r.points / 500) << r.noise_points << " noise points of " << r.points;
}

TEST(PointsClientMulticast, WithoutTheFilterNoiseStays) {
  const StreamResult r = stream_through(/*spn=*/false, 0.0, 47321);
  EXPECT_EQ(r.groups_processed, r.sent.groups_sent);
  EXPECT_GE(r.frames, 3u);
  // Without the filter, more than 1 point in 100 must lie beyond range 15.
  EXPECT_GT(r.noise_points, r.points / 100) << r.noise_points << " noise points of " << r.points;
}

TEST(PointsClientMulticast, LostGroupsAreCounted) {
  // Loss is 5% here.
  const StreamResult r = stream_through(/*spn=*/true, 0.05, 47322);
  EXPECT_EQ(r.groups_processed, r.sent.groups_sent);
  EXPECT_GT(r.groups_dropped, 0u);
  EXPECT_LE(r.groups_dropped, r.sent.groups_lost) << "losses after the last group sent cannot be seen";
  // Up to five lost groups may go unseen, for example losses after the last group that arrived.
  EXPECT_GE(r.groups_dropped + 5, r.sent.groups_lost);
}

}  // namespace
}  // namespace halvex::points
