// The sensor client end to end: the simulator streams into a multicast group
// inside the private network namespace, the client turns the stream into
// frames, and the frames are compared with the simulated scene.
#include "peltra/client/peltra_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"
#include "tests/receiver/log_capture.h"

namespace halvex::peltra {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundSimulator;
using testing::StreamSetup;

std::unique_ptr<PeltraClientHandle> make_handle(const PeltraConfig& config) {
  auto handle = PeltraClientHandle::create(config);
  if (!handle.ok()) throw std::runtime_error(handle.error().chain());
  return std::move(handle).value();
}

// Polls every `interval` for `duration`, keeping every frame taken.
std::vector<HalvexFrameWrapper> poll_frames(PeltraClientHandle& handle, std::chrono::milliseconds duration,
                                            std::chrono::milliseconds interval = 5ms) {
  std::vector<HalvexFrameWrapper> frames;
  const auto end = std::chrono::steady_clock::now() + duration;
  HalvexFrameWrapper frame;
  while (std::chrono::steady_clock::now() < end) {
    if (handle.try_update_latest(frame)) frames.push_back(frame);
    std::this_thread::sleep_for(interval);
  }
  return frames;
}

class PeltraClientNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_private_namespace()) GTEST_SKIP() << "needs the private network namespace (scripts/netns.sh)";
  }
};

TEST_F(PeltraClientNet, FramesArriveAtTheSensorRateOnTheSceneWithNoiseRejected) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // An instrumented build cannot keep up with the sensor's real rate; the
  // plain build runs this test.
  GTEST_SKIP() << "real-time delivery is not measured under a sanitizer";
#endif
  StreamSetup setup{"239.255.20.1", 47201};
  setup.noise_probability = 0.003;
  auto handle = make_handle(testing::client_config_for(setup));
  ASSERT_TRUE(handle->start().ok());
  BackgroundSimulator sim(setup);
  const auto frames = poll_frames(*handle, 1500ms);
  const auto stats = sim.stop();
  handle->stop();

  // 2048 ramps of 16,384 ns: 29.8 frames per second.
  const double expected = static_cast<double>(stats.frames);
  ASSERT_GE(expected, 40.0);
  EXPECT_GE(static_cast<double>(frames.size()), expected - 3);
  std::size_t checked = 0, moving = 0, checked_frames = 0, full_frames = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const HalvexFrameWrapper& f = frames[i];
    if (i > 0 && frames[i - 1].header.frame_index != 0) {
      EXPECT_EQ(f.header.frame_index, frames[i - 1].header.frame_index + 1);
    }
    if (f.header.frame_index == 0) continue;
    const testing::SceneCheck check = testing::check_against_scene(f, sim.simulator());
    EXPECT_EQ(check.off_surface, 0u) << "frame " << f.header.frame_index;
    EXPECT_EQ(check.wrong_velocity, 0u) << "frame " << f.header.frame_index;
    // Nearly every one of the 8 x 1024 measured points survives the filters
    // (unless datagrams were lost on a busy machine).
    ++checked_frames;
    if (check.points > 8u * 1024 * 95 / 100) ++full_frames;
    checked += check.points;
    moving += check.moving;
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GE(full_frames, checked_frames * 8 / 10);
  EXPECT_GT(moving, 100u);  // the spheres show their radial velocity
  EXPECT_GT(sim.simulator().noise_points_generated(), 500u);
}

// Every third frame loses its last ramp, so its end is only seen when the
// next frame's heartbeat and first ramp arrive. The sensor reads velocities
// 0.115 m/s low on forward frames and as much high on reverse ones, which
// the velocity-correction table takes out again: a frame corrected with the
// other direction's table would be 0.23 m/s off on every point, and a frame
// with the wrong index would be compared with the scene at the wrong time.
TEST_F(PeltraClientNet, FramesWhoseLastRampIsLostKeepTheirIndexAndDirection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "real-time delivery is not measured under a sanitizer";
#endif
  StreamSetup setup{"239.255.20.9", 47209};
  setup.drop_last_ramp_every = 3;
  setup.velocity_bias_mps = 0.115f;
  const std::string table = ::testing::TempDir() + "velocity_bias_table.csv";
  {
    std::FILE* f = std::fopen(table.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# forward c0 c1 c2, reverse c0 c1 c2\n", f);
    for (int row = 0; row < 128; ++row) std::fputs("11.5, 0, 0, -11.5, 0, 0\n", f);
    std::fclose(f);
  }
  PeltraConfig config = testing::client_config_for(setup);
  config.set_vel_corr_file(table);
  auto handle = make_handle(config);
  testing::StderrCapture capture;
  ASSERT_TRUE(handle->start().ok());
  BackgroundSimulator sim(setup);
  const auto frames = poll_frames(*handle, 1500ms, 2ms);
  const auto stats = sim.stop();
  handle->stop();
  std::remove(table.c_str());

  ASSERT_GE(stats.last_ramps_dropped, 5u);
  ASSERT_GE(frames.size(), 10u);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const HalvexFrameWrapper& f = frames[i];
    if (i > 0 && frames[i - 1].header.frame_index != 0) {
      EXPECT_EQ(f.header.frame_index, frames[i - 1].header.frame_index + 1);
    }
    if (f.header.frame_index == 0) continue;
    const testing::SceneCheck check = testing::check_against_scene(f, sim.simulator());
    EXPECT_EQ(check.off_surface, 0u) << "frame " << f.header.frame_index;
    EXPECT_EQ(check.wrong_velocity, 0u) << "frame " << f.header.frame_index;
    checked += check.points;
  }
  EXPECT_GT(checked, 0u);
  // The bridge found every heartbeat in step with its frames.
  for (const std::string& record : capture.records("peltra_pipeline::peltra_bridge")) {
    EXPECT_EQ(record.find("mismatch"), std::string::npos) << record;
  }
}

TEST_F(PeltraClientNet, StartTwiceStopTwiceAndRestartWithFreshStages) {
  StreamSetup setup{"239.255.20.2", 47202};
  auto handle = make_handle(testing::client_config_for(setup));
  EXPECT_FALSE(handle->is_running());
  HalvexFrameWrapper frame;
  EXPECT_FALSE(handle->try_update_latest(frame));  // no reader before the first start

  BackgroundSimulator sim(setup);
  ASSERT_TRUE(handle->start().ok());
  EXPECT_TRUE(handle->is_running());
  const Status second = handle->start();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Client is already running");
  EXPECT_TRUE(handle->is_running());
  EXPECT_FALSE(poll_frames(*handle, 300ms).empty());  // the first run is unaffected

  handle->stop();
  EXPECT_FALSE(handle->is_running());
  handle->stop();
  EXPECT_FALSE(handle->is_running());

  ASSERT_TRUE(handle->start().ok());
  EXPECT_TRUE(handle->is_running());
  const auto frames = poll_frames(*handle, 400ms);
  ASSERT_FALSE(frames.empty());
  handle->stop();
}

TEST_F(PeltraClientNet, StopOrderAndSummariesAppearInTheLog) {
  StreamSetup setup{"239.255.20.3", 47203};
  PeltraConfig config = testing::client_config_for(setup);
  testing::StderrCapture capture;
  {
    auto handle = make_handle(config);
    BackgroundSimulator sim(setup);
    ASSERT_TRUE(handle->start().ok());
    poll_frames(*handle, 300ms);
    handle->stop();
    std::this_thread::sleep_for(200ms);  // the cancelled pipeline logs on a worker thread
  }
  const std::string log = capture.text();
  const auto at = [&](const char* text) { return log.find(text); };
  ASSERT_NE(at("Creating PeltraClient with config: {\"receiver\""), std::string::npos);
  ASSERT_NE(at("PeltraClient started"), std::string::npos);
  ASSERT_NE(at("PeltraClient stopping..."), std::string::npos);
  EXPECT_LT(at("PeltraClient started"), at("PeltraClient stopping..."));
  EXPECT_LT(at("PeltraClient stopping..."), at("PeltraReceiver shutting down"));
  EXPECT_LT(at("PeltraReceiver shutting down"), at("PeltraClient stopped"));
  // The pipeline ends on its own worker, either when its watcher sees the
  // stop flag or when the cancelled receive task closes the channel, so its
  // summaries may come before or after the receiver's: after the stop began,
  // in stage order.
  ASSERT_NE(at("PeltraBridge shutting down"), std::string::npos);
  EXPECT_LT(at("PeltraClient stopping..."), at("PeltraBridge shutting down"));
  EXPECT_LT(at("PeltraBridge shutting down"), at("SpatialOutlierFilter shutting down"));
  EXPECT_LT(at("SpatialOutlierFilter shutting down"), at("FrameAssembler shutting down"));
  EXPECT_EQ(at("Elevation interpolator:"), std::string::npos);
  EXPECT_EQ(at("Peaks mirroring enabled"), std::string::npos);
  // The watcher may see the stop flag before the cancellation arrives; then
  // its line comes after the stop began, never before.
  if (at("Pipeline shutdown signal received") != std::string::npos) {
    EXPECT_LT(at("PeltraClient stopping..."), at("Pipeline shutdown signal received"));
  }
}

TEST_F(PeltraClientNet, FailedStartLeavesTheClientStoppedAndALaterStartSucceeds) {
  StreamSetup setup{"239.255.20.4", 47204};
  PeltraConfig config = testing::client_config_for(setup);
  config.set_interface_addr("10.77.0.1");  // not configured on any interface yet
  auto handle = make_handle(config);
  const Status failed = handle->start();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(handle->is_running());
  HalvexFrameWrapper frame;
  EXPECT_FALSE(handle->try_update_latest(frame));

  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  const Status started = handle->start();
  EXPECT_TRUE(started.ok()) << started.error().chain();
  EXPECT_TRUE(handle->is_running());
  handle->stop();
  (void)std::system("ip addr del 10.77.0.1/32 dev lo");
}

TEST_F(PeltraClientNet, CalibrationAndInterpolatorErrorsFailTheStart) {
  StreamSetup setup{"239.255.20.5", 47205};
  PeltraConfig config = testing::client_config_for(setup);
  config.set_vel_corr_file("/nonexistent/velocity.csv");
  auto handle = make_handle(config);
  const Status failed = handle->start();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(handle->is_running());

  PeltraConfig bad = testing::client_config_for(setup);
  bad.set_batch_size(1);
  auto created = PeltraClientHandle::create(bad);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1");
}

TEST_F(PeltraClientNet, ASlowReaderLosesFramesButGetsTheNewest) {
  StreamSetup setup{"239.255.20.6", 47206};
  auto handle = make_handle(testing::client_config_for(setup));
  BackgroundSimulator sim(setup);
  ASSERT_TRUE(handle->start().ok());
  testing::StderrCapture capture;
  // A slow reader: it takes a frame only once at least three more have been
  // published since its last take (waiting on the counter, not on the clock,
  // so a loaded machine cannot make the reader fast enough to lose nothing).
  std::vector<HalvexFrameWrapper> frames;
  HalvexFrameWrapper frame;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::uint64_t read_at = 0;
  while (frames.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const FrameReader* reader = handle->frame_reader();
    if (reader != nullptr && reader->frames_published() >= read_at + 3 && handle->try_update_latest(frame)) {
      frames.push_back(frame);
      read_at = reader->frames_published();
    }
    std::this_thread::sleep_for(20ms);
  }
  handle->stop();
  ASSERT_GE(frames.size(), 2u);
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_GT(frames[i].header.frame_index, frames[i - 1].header.frame_index);
  const auto warnings = capture.records("peltra_pipeline::frame_assembler");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].rfind("WARN Dropped ", 0), 0u);
}

TEST_F(PeltraClientNet, AfterStopTheLastUnreadFrameIsStillReturnedOnce) {
  StreamSetup setup{"239.255.20.7", 47207};
  auto handle = make_handle(testing::client_config_for(setup));
  BackgroundSimulator sim(setup);
  ASSERT_TRUE(handle->start().ok());
  std::this_thread::sleep_for(300ms);
  handle->stop();
  HalvexFrameWrapper frame;
  EXPECT_TRUE(handle->try_update_latest(frame));
  EXPECT_FALSE(frame.points.empty());
  EXPECT_FALSE(handle->try_update_latest(frame));
}

// The child's side of the signal test: a fresh process (signal handling is
// process state), started by the test below with HALVEX_SIGNAL_CHILD set.
int signal_child() {
  setenv("HALVEX_LOG_STYLE", "never", 1);
  log::init();
  StreamSetup setup{"239.255.20.8", 47208};
  auto handle = make_handle(testing::client_config_for(setup));
  if (!handle->start().ok()) return 10;
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 30 && handle->is_running(); ++i) std::this_thread::sleep_for(100ms);
  if (handle->is_running()) return 11;
  ::kill(::getpid(), SIGTERM);  // handled, not logged, not fatal
  std::this_thread::sleep_for(300ms);
  handle->stop();
  handle.reset();
  std::fflush(stderr);
  return 0;
}

// Runs test `name` of this program again in a fresh process (signal
// handling is process state) with HALVEX_SIGNAL_CHILD set; returns its exit
// status and what it wrote to standard error.
std::string run_child(const char* name, int& status) {
  std::fflush(stderr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    setenv("HALVEX_SIGNAL_CHILD", "1", 1);
    const std::string filter = std::string("--gtest_filter=PeltraClientNet.") + name;
    ::execl("/proc/self/exe", "test_peltra_client", filter.c_str(), nullptr);
    _exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  status = -1;
  ::waitpid(child, &status, 0);
  return output;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// SIGTERM in a child process: is_running turns false, the process lives on,
// the listener logs the signal once and a second SIGTERM logs nothing.
TEST_F(PeltraClientNet, TerminationSignalEndsTheRunWithoutKillingTheProcess) {
  if (std::getenv("HALVEX_SIGNAL_CHILD") != nullptr) _exit(signal_child());
  int status = 0;
  const std::string output = run_child("TerminationSignalEndsTheRunWithoutKillingTheProcess", status);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(occurrences(output, "Received SIGTERM (kill/systemctl stop)"), 1u) << output;
  EXPECT_NE(output.find("Pipeline shutdown signal received"), std::string::npos) << output;
  EXPECT_NE(output.find("PeltraReceiver shutting down"), std::string::npos) << output;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The child's side of the cycle test: a stopped client leaves no listener
// behind, so after many cycles one signal is seen (and logged) once, by the
// one client still running, and no thread has been added.
int cycles_child() {
  setenv("HALVEX_LOG_STYLE", "never", 1);
  log::init();
  StreamSetup setup{"239.255.20.9", 47209};
  auto handle = make_handle(testing::client_config_for(setup));
  std::size_t threads_after_first = 0;
  constexpr int kCycles = 300;
  for (int i = 0; i < kCycles; ++i) {
    if (!handle->start().ok()) return 10;
    handle->stop();
    if (i == 0) threads_after_first = thread_count();
  }
  // Stopping does not wait for the tasks: give the runtime time to carry
  // out the last stop requests before counting.
  std::this_thread::sleep_for(500ms);
  if (thread_count() != threads_after_first) return 12;
  if (!handle->start().ok()) return 10;
  std::this_thread::sleep_for(100ms);
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 30 && handle->is_running(); ++i) std::this_thread::sleep_for(100ms);
  if (handle->is_running()) return 11;
  std::this_thread::sleep_for(300ms);  // time for any other listener to log too
  handle->stop();
  handle.reset();
  std::fflush(stderr);
  return 0;
}

TEST_F(PeltraClientNet, StartStopCyclesLeaveNoListenerBehind) {
  if (std::getenv("HALVEX_SIGNAL_CHILD") != nullptr) _exit(cycles_child());
  int status = 0;
  const std::string output = run_child("StartStopCyclesLeaveNoListenerBehind", status);
  ASSERT_TRUE(WIFEXITED(status)) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "12: threads grew, 11: still running, 10: start failed";
  EXPECT_EQ(occurrences(output, "Received SIGINT (Ctrl+C)"), 1u);
}

}  // namespace
}  // namespace halvex::peltra
