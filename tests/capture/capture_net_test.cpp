// Captures of a live stream inside the private network namespace: the
// capture task against the simulator, tcpdump's capture processed offline
// against the live client's frames, and replay into a live client.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_reader.h"
#include "capture/capture_session.h"
#include "capture/capture_writer.h"
#include "capture/offline_processor.h"
#include "capture/replay.h"
#include "peltra/client/peltra_client.h"
#include "tests/capture/capture_files.h"
#include "tests/client/client_fixture.h"
#include "tests/recording/support.h"

namespace halvex::capture {
namespace {

using recording::testing::TempDir;
using namespace std::chrono_literals;
using Frames = std::map<std::uint32_t, HalvexFrameWrapper>;

// tcpdump writing every datagram for `port` on loopback into `path`, until destroyed.
class Tcpdump {
 public:
  Tcpdump(const std::filesystem::path& path, std::uint16_t port, const std::filesystem::path& log) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      const std::string filter = "udp port " + std::to_string(port);
      std::FILE* err = std::freopen(log.c_str(), "w", stderr);
      (void)err;
      execlp("tcpdump", "tcpdump", "-i", "lo", "-nn", "-U", "-B", "32768", "--time-stamp-precision=nano", "-w",
             path.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it says it listens.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("listening on") != std::string::npos) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Tcpdump() { finish(); }
  // tcpdump's ring hands over packets in blocks, the last one after a
  // second without traffic: wait for it before stopping tcpdump.
  void finish() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(1500ms);
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Takes every frame a live client publishes (polling faster than frames come).
Frames collect_live(peltra::PeltraClientHandle& client, const std::function<bool()>& done) {
  Frames frames;
  HalvexFrameWrapper frame;
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    if (client.try_update_latest(frame)) {
      frames[frame.header.frame_index] = frame;
      quiet_since = std::chrono::steady_clock::now();
    } else if (done() && std::chrono::steady_clock::now() - quiet_since > 500ms) {
      return frames;
    }
    std::this_thread::sleep_for(200us);
  }
}

Frames process_offline(const std::filesystem::path& path, const peltra::PeltraConfig& config) {
  Frames frames;
  auto processor = OfflineProcessor::open(path, config);
  EXPECT_TRUE(processor.ok()) << processor.error().chain();
  if (!processor.ok()) return frames;
  HalvexFrameWrapper frame;
  for (;;) {
    auto more = (*processor)->next_frame(frame);
    EXPECT_TRUE(more.ok()) << more.error().chain();
    if (!more.ok() || !*more) break;
    EXPECT_EQ(frames.count(frame.header.frame_index), 0u);
    frames[frame.header.frame_index] = frame;
  }
  return frames;
}

// Every frame the live client handed out is among the offline frames, equal
// in every point; the live reader may have missed some, never more than a few.
std::string indices(const Frames& frames) {
  std::string out;
  for (const auto& entry : frames) out += fmt::format("{}({}) ", entry.first, entry.second.points.size());
  return out;
}

void expect_same_frames(const Frames& live, const Frames& offline) {
  SCOPED_TRACE("live: " + indices(live) + "; offline: " + indices(offline));
  ASSERT_GE(live.size(), 3u);
  EXPECT_LE(live.size(), offline.size());
  EXPECT_GE(live.size() + 2, offline.size());
  for (const auto& [index, frame] : live) {
    SCOPED_TRACE(index);
    auto found = offline.find(index);
    ASSERT_NE(found, offline.end());
    EXPECT_EQ(found->second.points.size(), frame.points.size());
    EXPECT_TRUE(found->second.points == frame.points);
    EXPECT_EQ(found->second.header, frame.header);
  }
}

TEST(CaptureNet, CapturesTheSimulatorStreamWithItsSequenceGaps) {
  struct Case {
    double loss;
    std::uint16_t port;
  };
  for (const Case c : {Case{0.0, 47011}, Case{0.02, 47012}}) {
    SCOPED_TRACE(c.loss);
    TempDir dir;
    halvex::testing::StreamSetup setup{
        .group = "239.255.70.1", .port = c.port, .ramps_per_frame = 1024, .loss_probability = c.loss};
    CaptureConfig config;
    config.multicast =
        MulticastReceiverConfig::with_interface("0.0.0.0:" + std::to_string(c.port), setup.group, "127.0.0.1");
    config.output_path = dir / "live.pcap";
    auto session = CaptureSession::start(config);
    ASSERT_TRUE(session.ok()) << session.error().chain();
    halvex::testing::BackgroundSimulator simulator(setup, 5);
    simulator.join();
    const sim::StreamStats sent = simulator.stop();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((*session)->status().datagrams < sent.datagrams_sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE((*session)->status().running);
    ASSERT_TRUE((*session)->stop().ok());
    const CaptureStatus status = (*session)->status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.end_reason, "stopped");
    EXPECT_EQ(status.datagrams, sent.datagrams_sent);
    EXPECT_EQ(status.bytes, sent.bytes);
    EXPECT_EQ(status.sequence_gaps, sent.lost);
    EXPECT_EQ(status.files, 1u);
    EXPECT_EQ(status.current_file, (dir / "live.pcap").string());

    // tcpdump agrees on the count, and every record is a sensor datagram to the group.
    const std::string printed = testing::command_output("tcpdump -r '" + status.current_file + "' -nn 2>/dev/null");
    std::istringstream lines(printed);
    std::string line;
    std::uint64_t count = 0;
    const std::string to_group = fmt::format("> 239.255.70.1.{}: UDP, length ", c.port);
    while (std::getline(lines, line)) {
      ++count;
      const auto at = line.find(to_group);
      ASSERT_NE(at, std::string::npos) << line;
      const std::string length = line.substr(at + to_group.size());
      EXPECT_TRUE(length == "160" || length == "277") << line;
    }
    EXPECT_EQ(count, sent.datagrams_sent);
  }
}

TEST(CaptureNet, TcpdumpCaptureProcessedOfflineGivesTheLiveClientsFrames) {
  TempDir dir;
  const halvex::testing::StreamSetup setup{
      .group = "239.255.70.2", .port = 47013, .ramps_per_frame = 1024, .noise_probability = 0.01};
  const peltra::PeltraConfig config = halvex::testing::client_config_for(setup);
  const auto path = dir / "tcpdump.pcap";
  Tcpdump tcpdump(path, setup.port, dir / "tcpdump.log");
  auto client = peltra::PeltraClientHandle::create(config);
  ASSERT_TRUE(client.ok()) << client.error().chain();
  ASSERT_TRUE((*client)->start().ok());
  std::atomic<bool> streamed{false};
  std::thread stream([&] {
    halvex::testing::BackgroundSimulator simulator(setup, 8);
    simulator.join();
    streamed = true;
  });
  const Frames live = collect_live(**client, [&] { return streamed.load(); });
  stream.join();
  (*client)->stop();
  tcpdump.finish();
  std::ifstream log(dir / "tcpdump.log");
  std::stringstream said;
  said << log.rdbuf();
  EXPECT_NE(said.str().find("\n0 packets dropped by kernel"), std::string::npos) << said.str();

  const Frames offline = process_offline(path, config);
  expect_same_frames(live, offline);
  // Deterministic: a second run gives the same frames.
  EXPECT_TRUE(process_offline(path, config) == offline);
}

TEST(CaptureNet, ReplayIntoALiveClientGivesTheOfflineFrames) {
  TempDir dir;
  const halvex::testing::StreamSetup setup{.group = "239.255.70.3", .port = 47014, .ramps_per_frame = 1024};
  const auto path = dir / "source.pcap";
  {
    CaptureConfig config;
    config.multicast = MulticastReceiverConfig::with_interface("0.0.0.0:47014", setup.group, "127.0.0.1");
    config.output_path = path;
    auto session = CaptureSession::start(config);
    ASSERT_TRUE(session.ok()) << session.error().chain();
    halvex::testing::BackgroundSimulator simulator(setup, 8);
    simulator.join();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*session)->stop().ok());
  }
  // Replayed to another group, which the client joins.
  halvex::testing::StreamSetup replayed = setup;
  replayed.group = "239.255.70.4";
  replayed.port = 47015;
  const peltra::PeltraConfig config = halvex::testing::client_config_for(replayed);
  auto client = peltra::PeltraClientHandle::create(config);
  ASSERT_TRUE(client.ok()) << client.error().chain();
  ASSERT_TRUE((*client)->start().ok());
  std::atomic<bool> done{false};
  Result<ReplayStats> stats = Error("not run");
  std::thread sender([&] {
    ReplayOptions options;
    options.destination = "239.255.70.4:47015";
    stats = replay(path, options);
    done = true;
  });
  const Frames live = collect_live(**client, [&] { return done.load(); });
  sender.join();
  (*client)->stop();
  ASSERT_TRUE(stats.ok()) << stats.error().chain();
  EXPECT_EQ(stats->send_errors, 0u);
  EXPECT_EQ(stats->loops, 1u);
  // Paced on an absolute schedule: the whole replay lasts as long as the capture.
  auto reader = CaptureReader::open(path);
  ASSERT_TRUE(reader.ok());
  std::int64_t first = 0, last = 0;
  std::uint64_t datagrams = 0;
  while (auto next = reader->next()) {
    if (!next.ok() || !*next) break;
    if (datagrams++ == 0) first = (*next)->time_ns;
    last = (*next)->time_ns;
  }
  EXPECT_EQ(stats->datagrams, datagrams);
  // Never ahead of the recorded pace; behind it only by what a busy machine
  // delays a wake-up (the pacing itself is measured by replay_pacing_bench).
  const double recorded_s = static_cast<double>(last - first) / 1e9;
  EXPECT_GE(stats->elapsed_s, recorded_s - 0.001);
  EXPECT_LE(stats->elapsed_s, recorded_s + 0.25);
  std::printf("replay of %.3f s: mean lateness %.1f us, max %.1f us (machine shared with other builds)\n",
              stats->elapsed_s, stats->mean_late_ns / 1e3, static_cast<double>(stats->max_late_ns) / 1e3);

  // The replayed frames carry the replay's receive times; the points are those of the capture.
  peltra::PeltraConfig offline_config = config;
  offline_config.set_group_addr(setup.group);
  offline_config.set_bind_addr("0.0.0.0:47014");
  const Frames offline = process_offline(path, offline_config);
  ASSERT_GE(live.size(), 3u);
  for (const auto& [index, frame] : live) {
    SCOPED_TRACE(index);
    auto found = offline.find(index);
    ASSERT_NE(found, offline.end());
    ASSERT_EQ(found->second.points.size(), frame.points.size());
    for (std::size_t i = 0; i < frame.points.size(); ++i) {
      PointDataWrapper a = frame.points[i], b = found->second.points[i];
      EXPECT_TRUE(a == b) << "point " << i;
      if (a != b) break;
    }
  }
}

// A looped replay keeps one schedule across passes: pass p's datagram k is
// due at (p x 10 + k) ms for ten datagrams 1 ms apart.
TEST(CaptureNet, LoopedReplayContinuesTheScheduleAcrossPasses) {
  TempDir dir;
  CaptureConfig config;
  config.output_path = dir / "ten.pcap";
  auto writer = CaptureWriter::create(config, nullptr);
  ASSERT_TRUE(writer.ok());
  const auto t0 = std::chrono::system_clock::now();
  const std::vector<std::uint8_t> payload(100, 7);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(writer
                    ->write(payload, payload.size(), {0x0A000001, 1}, {0xEFFF4605, 47016}, t0 + i * 1ms,
                            CaptureWriter::Clock::now())
                    .ok());
  }
  ASSERT_TRUE(writer->finish().ok());

  std::atomic<bool> stop{false};
  ReplayOptions options;
  options.destination = "239.255.70.5:47016";
  options.loop = true;
  std::thread stopper([&] {
    std::this_thread::sleep_for(255ms);
    stop = true;
  });
  auto stats = replay(config.output_path, options, &stop);
  stopper.join();
  ASSERT_TRUE(stats.ok()) << stats.error().chain();
  // One datagram per millisecond since the start, never ahead of the
  // schedule (a pass restarting at time 0 would be), passes counted whole.
  const double due = stats->elapsed_s * 1000.0 + 1.0;
  EXPECT_GE(stats->loops, 15u);
  EXPECT_EQ(stats->loops, stats->datagrams / 10);
  EXPECT_LE(static_cast<double>(stats->datagrams), due + 1.0);
  EXPECT_GE(static_cast<double>(stats->datagrams), 0.8 * due);
}

}  // namespace
}  // namespace halvex::capture
