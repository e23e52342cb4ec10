// Recordings under faults: a full disk, a writer killed mid-recording, files
// whose records lie about their size or the points they hold, whatever kind
// of file they come from, and paths with a NUL in them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "files/file_io.h"
#include "recording/format.h"
#include "recording/playback.h"
#include "recording/recorder.h"
#include "tests/frame/hostile_frames.h"
#include "tests/recording/support.h"

namespace halvex::recording {
namespace {

using testing::recorder_config;
using testing::TempDir;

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
    auto recorder = HalvexRecorder::create(recorder_config(path));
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
    auto recorder = HalvexRecorder::create(recorder_config(path));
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
  EXPECT_TRUE(end.kind == FrameReadErrorKind::EndOfFile || end.kind == FrameReadErrorKind::IOError) << end.debug_text();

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
    auto recorder = HalvexRecorder::create(recorder_config(path));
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

// The bytes of a recording: the file's prefix and header, then records.
std::vector<std::uint8_t> file_start() {
  const auto prefix = DataLogPrefix{}.encode();
  const auto header = DataLogHeader{}.encode();
  std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
  bytes.insert(bytes.end(), header.begin(), header.end());
  return bytes;
}

void append_record(std::vector<std::uint8_t>& bytes, std::uint32_t data_size) {
  FrameLogHeader header;
  header.data_size = data_size;
  header.message_type = 2;
  const auto encoded = header.encode();
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
}

void append_frame(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& message) {
  append_record(bytes, static_cast<std::uint32_t>(message.size()));
  bytes.insert(bytes.end(), message.begin(), message.end());
}

// Writes `bytes` to a pipe or FIFO until they are all out or the reader has
// gone; returns what was written.
std::uint64_t feed(int fd, const std::vector<std::uint8_t>& head, std::uint64_t zeros) {
  std::uint64_t written = 0;
  auto put = [&](const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
      written += static_cast<std::uint64_t>(w);
    }
    return true;
  };
  if (put(head.data(), head.size())) {
    const std::vector<std::uint8_t> chunk(1 << 20, 0);
    while (zeros > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, chunk.size()));
      if (!put(chunk.data(), n)) break;
      zeros -= n;
    }
  }
  ::close(fd);
  return written;
}

// A record whose stated size is beyond the largest frame is refused before
// the buffer grows, whatever kind of file it comes from; a regular file then
// goes on with the record after it. Pipes are fed the whole stated size, so
// that a reader growing its buffer as the bytes arrive would get them all.
TEST(RecordingFaults, OversizedRecordIsRefusedBeforeTheBufferGrows) {
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  constexpr std::uint32_t kJustTooLong = 202'375'168 + 1;
  const std::vector<std::uint8_t> good = testing::encode(testing::frame(7));
  enum class Input { File, SparseFile, Fifo, Pipe };
  const struct {
    const char* name;
    Input input;
    std::uint32_t data_size;
    std::optional<std::uint32_t> then;  // frame index of the next record read, if any
  } cases[] = {
      {"file shorter than the record", Input::File, 0xFFFFFFFF, std::nullopt},
      {"sparse file holding the whole record", Input::SparseFile, kJustTooLong, 7},
      {"FIFO", Input::Fifo, kJustTooLong, std::nullopt},
      {"FIFO, 4 GiB stated", Input::Fifo, 0xFFFFFFFF, std::nullopt},
      {"pipe", Input::Pipe, kJustTooLong, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> head = file_start();
    append_record(head, c.data_size);
    std::filesystem::path path = dir / "oversized.hlvx";
    std::filesystem::remove(path);
    std::thread writer;
    int pipe_fds[2] = {-1, -1};
    switch (c.input) {
      case Input::File:
        head.resize(head.size() + 5000, 0xAB);
        testing::write_bytes(path, head);
        break;
      case Input::SparseFile: {
        testing::write_bytes(path, head);
        std::filesystem::resize_file(path, head.size() + c.data_size);  // a hole, no disk space
        std::vector<std::uint8_t> rest;
        append_frame(rest, good);
        std::FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(rest.data(), 1, rest.size(), f), rest.size());
        std::fclose(f);
        break;
      }
      case Input::Fifo:
        path = dir / "oversized.fifo";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        writer = std::thread([&, size = c.data_size] { feed(::open(path.c_str(), O_WRONLY), head, size); });
        break;
      case Input::Pipe:
        ASSERT_EQ(::pipe(pipe_fds), 0);
        path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
        writer = std::thread([&, fd = pipe_fds[1], size = c.data_size] { feed(fd, head, size); });
        break;
    }
    {
      HalvexPlaybackBase playback(true);
      ASSERT_TRUE(playback.open_file(path).ok());
      if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);  // the playback has its own descriptor
      const FrameReadStatus s = playback.next_frame();
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().debug_text(), "IOError(\"Frame record declares " + std::to_string(c.data_size) +
                                            " bytes, more than the 202375168 a frame may take\")");
      EXPECT_EQ(playback.frame_buffer_capacity(), kInitialFrameBufferSize);
      if (c.input == Input::File || c.input == Input::SparseFile) {
        const FrameReadStatus next = playback.next_frame();
        if (c.then) {
          ASSERT_TRUE(next.ok()) << next.error().debug_text();
          EXPECT_EQ(playback.current_frame().header.frame_index, *c.then);
        } else {
          EXPECT_EQ(next.error().kind, FrameReadErrorKind::EndOfFile);
        }
      }
    }  // the playback closes its end: the writer stops
    if (writer.joinable()) writer.join();
    if (c.input == Input::Fifo) std::filesystem::remove(path);
  }
}

// A record whose message declares more points than a frame may hold (empty
// point structs, so the record itself is tiny) is a parse error, and the
// next record reads as usual.
TEST(RecordingFaults, FrameWithTooManyPointsIsAParseError) {
  TempDir dir;
  const struct {
    std::uint32_t points;
    const char* error;
  } cases[] = {
      {4'194'305, "Frame declares 4194305 points, more than the 4194304 a frame may hold"},
      {8'000'000, "Frame declares 8000000 points, more than the 4194304 a frame may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.points);
    std::vector<std::uint8_t> bytes = file_start();
    append_frame(bytes, halvex::test::empty_struct_list_frame(c.points));
    append_frame(bytes, testing::encode(testing::frame(3)));
    testing::write_bytes(dir / "points.hlvx", bytes);
    HalvexPlaybackBase playback(false);
    ASSERT_TRUE(playback.open_file(dir / "points.hlvx").ok());
    const FrameReadStatus s = playback.next_frame();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().debug_text(), std::string("ParseError(\"") + c.error + "\")");
    ASSERT_TRUE(playback.next_frame().ok());
    EXPECT_EQ(playback.current_frame().header.frame_index, 3u);
  }
}

// Paths with a NUL would open another file than the one named.
TEST(RecordingFaults, PathsWithANulAreRefused) {
  TempDir dir;
  const std::string evil = (dir / "evil.txt").string() + std::string(1, '\0') + ".hlvx";
  EXPECT_EQ(files::BufferedFileWriter::create_new(evil).error().message(),
            "file name contained an unexpected NUL byte");
  EXPECT_EQ(files::BufferedFileReader::open(evil).error().message(), "file name contained an unexpected NUL byte");
  HalvexPlaybackBase playback(true);
  EXPECT_EQ(playback.open_file(evil).error().message(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.txt"));
}

}  // namespace
}  // namespace halvex::recording
