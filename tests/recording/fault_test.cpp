// Recordings under faults: a full disk, a writer killed mid-recording, and
// files whose records lie about their size.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "recording/format.h"
#include "recording/playback.h"
#include "recording/recorder.h"
#include "tests/recording/support.h"

namespace halvex::recording {
namespace {

using testing::TempDir;

RecorderConfig config_for(const std::filesystem::path& path) {
  RecorderConfig config;
  config.output_path = path;
  config.buffer_size = kMinBufferSize;
  return config;
}

// Reads every frame; returns their frame indices and the error that ended the file.
std::pair<std::vector<std::uint32_t>, FrameReadError> read_all(const std::filesystem::path& path) {
  std::vector<std::uint32_t> indices;
  HalvexPlaybackBase playback(false);
  const Status opened = playback.open_file(path);
  if (!opened.ok()) return {indices, {FrameReadErrorKind::IOError, opened.error().message()}};
  for (;;) {
    const FrameReadStatus s = playback.next_frame();
    if (!s.ok()) return {indices, s.error()};
    indices.push_back(playback.current_frame().header.frame_index);
  }
}

std::vector<std::uint32_t> sequence(std::uint32_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(RecordingFaults, FullDiskIsAClearErrorAndEarlierFramesStayReadable) {
  TempDir dir;
  const auto path = dir / "full.hlvx";
  const HalvexFrameWrapper sample = testing::frame(0, 0, 0, 16, 100);  // about 77 KB
  const std::uint64_t record = 26 + testing::encode(sample).size();

  // In a child whose file size limit plays the full disk; exit code = frames
  // recorded, or 200+ for a failed check.
  const int status = testing::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{300'000, 300'000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 200;
    auto recorder = HalvexRecorder::create(config_for(path));
    if (!recorder.ok()) return 201;
    for (std::uint32_t i = 0; i < 20; ++i) {
      HalvexFrameWrapper f = sample;
      f.header.frame_index = i;
      auto s = recorder->record_frame(f);
      if (s.ok()) continue;
      if (s.error().message() != "File too large (os error 27)") return 202;
      // The failed frame is not counted and the next attempt fails the same way.
      if (recorder->total_frames() != i) return 203;
      if (recorder->record_frame(f).ok()) return 204;
      if (!std::move(*recorder).finalize().ok()) return 205;
      return static_cast<int>(i);
    }
    return 206;
  });
  ASSERT_TRUE(WIFEXITED(status));
  const int recorded = WEXITSTATUS(status);
  ASSERT_LT(recorded, 200) << "check " << recorded << " failed in the child";
  ASSERT_EQ(recorded, static_cast<int>((300'000 - 36) / record));

  // The partial record was cut off: the file ends after the last whole frame.
  EXPECT_EQ(std::filesystem::file_size(path), 36 + static_cast<std::uint64_t>(recorded) * record);
  const auto [indices, end] = read_all(path);
  EXPECT_EQ(indices, sequence(static_cast<std::uint32_t>(recorded)));
  EXPECT_EQ(end.kind, FrameReadErrorKind::EndOfFile);
}

TEST(RecordingFaults, WriterKilledMidRecordingLeavesEveryCompleteFrame) {
  TempDir dir;
  const auto path = dir / "killed.hlvx";
  const HalvexFrameWrapper sample = testing::frame(0, 0, 0, 64, 300);  // about 920 KB
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    auto recorder = HalvexRecorder::create(config_for(path));
    if (!recorder.ok()) _exit(1);
    for (std::uint32_t i = 0;; ++i) {
      HalvexFrameWrapper f = sample;
      f.header.frame_index = i;
      if (!recorder->record_frame(f).ok()) _exit(2);
    }
  }
  // Let it write a few frames, then kill it without warning.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto current_size = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  };
  while (current_size() < 5'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::uint64_t size = std::filesystem::file_size(path);
  const std::uint64_t record = 26 + testing::encode(sample).size();
  const auto complete = static_cast<std::uint32_t>((size - 36) / record);
  ASSERT_GE(complete, 5u);
  const auto [indices, end] = read_all(path);
  EXPECT_EQ(indices, sequence(complete));
  // A partial last record, if any, ends the file (header) or is an I/O error (message).
  EXPECT_TRUE(end.kind == FrameReadErrorKind::EndOfFile || end.kind == FrameReadErrorKind::IOError)
      << end.debug_text();

  // However the file was cut, every complete frame reads back.
  const auto bytes = testing::read_bytes(path);
  for (std::uint64_t cut : {36 + record + 3, 36 + 2 * record + 26 + 100, 36 + 3 * record - 1}) {
    testing::write_bytes(dir / "cut.hlvx", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut));
    EXPECT_EQ(read_all(dir / "cut.hlvx").first, sequence(static_cast<std::uint32_t>((cut - 36) / record)));
  }
}

// The same with a real full file system: a small tmpfs in a private mount
// namespace (skipped where namespaces are not allowed).
TEST(RecordingFaults, FullTmpfsIsAClearErrorAndEarlierFramesStayReadable) {
  TempDir dir;
  const HalvexFrameWrapper sample = testing::frame(0, 0, 0, 16, 100);  // about 77 KB
  const int status = testing::run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) return 100;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=512k") != 0) return 100;
    const auto path = dir / "full.hlvx";
    auto recorder = HalvexRecorder::create(config_for(path));
    if (!recorder.ok()) return 201;
    std::uint32_t recorded = 0;
    for (std::uint32_t i = 0; i < 50; ++i) {
      HalvexFrameWrapper f = sample;
      f.header.frame_index = i;
      auto s = recorder->record_frame(f);
      if (!s.ok()) {
        if (s.error().message() != "No space left on device (os error 28)") return 202;
        break;
      }
      ++recorded;
    }
    if (recorded == 0 || recorded == 50) return 203;
    if (!std::move(*recorder).finalize().ok()) return 204;
    const auto [indices, end] = read_all(path);
    if (indices != sequence(recorded)) return 205;
    if (end.kind != FrameReadErrorKind::EndOfFile) return 206;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

// A record that claims up to 4 GiB is refused without allocating it.
TEST(RecordingFaults, HostileDataSizeIsAnErrorWithoutAllocation) {
  TempDir dir;
  const auto prefix = DataLogPrefix{}.encode();
  const auto header = DataLogHeader{}.encode();
  FrameLogHeader lie;
  lie.data_size = 0xFFFFFFFF;
  lie.message_type = 2;
  const auto lie_bytes = lie.encode();
  std::vector<std::uint8_t> file(prefix.begin(), prefix.end());
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), lie_bytes.begin(), lie_bytes.end());
  file.resize(file.size() + 5000, 0xAB);
  testing::write_bytes(dir / "lie.hlvx", file);

  HalvexPlaybackBase playback(true);
  ASSERT_TRUE(playback.open_file(dir / "lie.hlvx").ok());
  const FrameReadStatus s = playback.next_frame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, FrameReadErrorKind::IOError);
  EXPECT_EQ(s.error().message,
            "failed to fill whole buffer: the frame record needs 4294967295 bytes but only 5000 remain in the file");
  EXPECT_EQ(playback.frame_buffer_capacity(), kInitialFrameBufferSize);
  EXPECT_EQ(playback.next_frame().error().kind, FrameReadErrorKind::EndOfFile);

  // The same through a pipe, which has no size to check against: the buffer
  // only grows with the bytes that actually arrive.
  const auto fifo = dir / "lie.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testing::write_bytes(fifo, file); });
  HalvexPlaybackBase piped(true);
  ASSERT_TRUE(piped.open_file(fifo).ok());
  const FrameReadStatus p = piped.next_frame();
  writer.join();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), (FrameReadError{FrameReadErrorKind::IOError, "failed to fill whole buffer"}));
  EXPECT_EQ(piped.frame_buffer_capacity(), kInitialFrameBufferSize);
}

}  // namespace
}  // namespace halvex::recording
