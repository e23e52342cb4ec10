// Writing captures: records read back by tcpdump and by the reader, file
// splits and total limits, a full disk and a writer killed mid-capture.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_reader.h"
#include "capture/capture_writer.h"
#include "files/limits.h"
#include "tests/capture/capture_files.h"
#include "tests/recording/support.h"

namespace halvex::capture {
namespace {

using recording::testing::TempDir;
using namespace std::chrono_literals;

// Tests the capture writer against tcpdump and the reader: per-file and total limits, a bad
// configuration, a file size limit playing a full disk, and a writer killed mid-write. read_all
// walks a file with CaptureReader until the end or an error, and checks each record's addresses
// against kSensor and kGroup. The expected sizes follow pcap: a 24-byte file header, then per
// record a 16-byte header, 28 bytes of IPv4 and UDP headers, and the payload.
constexpr std::int64_t kStart = 1'765'000'000'123'456'789;  // ns since the epoch
const Endpoint kSensor{testing::ipv4("192.168.1.128"), 5000};
const Endpoint kGroup{testing::ipv4("224.0.0.1"), 5678};

CaptureConfig config_for(const std::filesystem::path& path) {
  CaptureConfig config;
  config.output_path = path;
  return config;
}

std::chrono::system_clock::time_point at_ns(std::int64_t ns) {
  // Truncates to system_clock's tick, so the exact-time checks below rely on that tick being one
  // nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// error stays empty only when the whole file read without failure; counts come from the reader at
// the end.
struct ReadBack {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<std::int64_t> times;
  CaptureReadCounts counts;
  std::string error;
};

ReadBack read_all(const std::filesystem::path& path) {
  ReadBack out;
  auto reader = CaptureReader::open(path);
  if (!reader.ok()) {
    out.error = reader.error().chain();
    return out;
  }
  for (;;) {
    auto next = reader->next();
    if (!next.ok()) {
      out.error = next.error().chain();
      break;
    }
    // An empty result means the end of the file.
    if (!*next) break;
    out.payloads.emplace_back((*next)->payload.begin(), (*next)->payload.end());
    out.times.push_back((*next)->time_ns);
    EXPECT_EQ((*next)->source, kSensor);
    EXPECT_EQ((*next)->destination, kGroup);
  }
  out.counts = reader->counts();
  return out;
}

TEST(CaptureFile, TcpdumpReadsEveryDatagramWithItsAddressesSizeAndTime) {
  TempDir dir;
  const auto path = dir / "drive.pcap";
  auto writer = CaptureWriter::create(config_for(path), nullptr);
  ASSERT_TRUE(writer.ok()) << writer.error().chain();
  // Sensor-sized datagrams, odd sizes and the two ends of the range.
  const std::vector<std::size_t> sizes = {160, 277, 160, 1, 1472, 0, 4096, 160};
  const auto now = CaptureWriter::Clock::now();
  std::vector<std::int64_t> times;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Records are 16'384 ns apart, and record 3 adds 999'999'000 ns: .123456789 + 49'152 ns + that
    // gives 1.123504941 s, so the seconds field must carry. Record 4 is then earlier than record
    // 3, and both reads must keep the times as given.
    times.push_back(kStart + static_cast<std::int64_t>(i) * 16'384 + (i == 3 ? 999'999'000 : 0));
    auto s = writer->write(testing::payload_bytes(sizes[i], static_cast<std::uint8_t>(i)), sizes[i], kSensor, kGroup,
                           at_ns(times.back()), now);
    // The write succeeded and reported no limit.
    ASSERT_TRUE(s.ok() && !*s);
  }
  ASSERT_TRUE(writer->finish().ok());

  const std::string printed =
      testing::command_output("tcpdump -r '" + path.string() + "' -nn -tt --time-stamp-precision=nano 2>/dev/null");
  std::istringstream lines(printed);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, sizes.size()) << line;
    const std::string expected = fmt::format("{}.{:09} IP 192.168.1.128.5000 > 224.0.0.1.5678: UDP, length {}",
                                             times[i] / 1'000'000'000, times[i] % 1'000'000'000, sizes[i]);
    EXPECT_EQ(line, expected);
  }
  // Exactly one printed line per datagram.
  EXPECT_EQ(i, sizes.size()) << printed;

  const ReadBack back = read_all(path);
  EXPECT_EQ(back.error, "");
  // The reader must return the nanosecond times exactly as written.
  EXPECT_EQ(back.times, times);
  ASSERT_EQ(back.payloads.size(), sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    EXPECT_EQ(back.payloads[k], testing::payload_bytes(sizes[k], static_cast<std::uint8_t>(k)));
  }
}

TEST(CaptureFile, PerFileLimitsSplitAndTotalLimitsEndTheCapture) {
  struct Case {
    const char* name;
    void (*configure)(CaptureConfig&);
    std::chrono::milliseconds step;  // clock advance per datagram
    std::optional<CaptureLimit> end;
    std::uint64_t written;  // datagrams written in all
    std::size_t files;
  };
  const Case cases[] = {
      {"datagram limit", [](CaptureConfig& c) { c.max_total_datagrams = 250; }, 0ms, CaptureLimit::Datagrams, 250, 1},
      {"total size", [](CaptureConfig& c) { c.max_total_size = files::kMiB; }, 0ms, CaptureLimit::Size,
       // header 24; each record 16 + 28 + 1000
       (files::kMiB - 24 + 1043) / 1044, 1},
      {"size per file",
       [](CaptureConfig& c) {
         c.size_per_file = files::kMiB;
         c.max_total_datagrams = 2500;
       },
       0ms, CaptureLimit::Datagrams, 2500, 3},
      {"duration per file and total",
       [](CaptureConfig& c) {
         // Units of 1 and 3, with the clock moved 100 ms per write: 30 writes end the capture in
         // the third file.
         c.duration_per_file = 1;
         c.max_total_duration = 3;
       },
       100ms, CaptureLimit::Duration, 30, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CaptureConfig config = config_for(dir / "run.pcap");
    c.configure(config);
    auto counters = std::make_shared<CaptureCounters>();
    auto writer = CaptureWriter::create(config, counters);
    ASSERT_TRUE(writer.ok()) << writer.error().chain();
    const auto payload = testing::payload_bytes(1000);
    auto now = CaptureWriter::Clock::now();
    std::optional<CaptureLimit> ended;
    std::uint64_t attempts = 0;
    // Stops on the first reported limit; 10'000 attempts bound a writer that never reports one.
    while (!ended && attempts < 10'000) {
      // Every datagram carries the same capture time; only the writer's clock argument moves.
      auto s = writer->write(payload, payload.size(), kSensor, kGroup, at_ns(kStart), now);
      ASSERT_TRUE(s.ok()) << s.error().chain();
      ended = *s;
      ++attempts;
      now += c.step;
      ASSERT_TRUE(writer->flush().ok());
    }
    ASSERT_TRUE(writer->finish().ok());
    EXPECT_EQ(ended, c.end);
    EXPECT_EQ(counters->datagrams.load(), c.written);
    EXPECT_EQ(counters->files.load(), c.files);
    const std::vector<std::string> names = recording::testing::file_names(dir.path());
    ASSERT_EQ(names.size(), c.files);
    std::uint64_t read = 0;
    for (const std::string& name : names) {
      if (c.files > 1) {
        // Split files are numbered from 000 by their place in the name list, which relies on
        // file_names listing them in name order.
        EXPECT_EQ(name, fmt::format("run.{:03}.pcap", &name - names.data()));
      }
      const ReadBack back = read_all(dir / name);
      EXPECT_EQ(back.error, "");
      EXPECT_EQ(back.counts.damaged, 0u);
      if (config.size_per_file) {
        // A file may pass its size limit by at most one 1044-byte record, the one that crossed the
        // limit.
        EXPECT_LE(std::filesystem::file_size(dir / name), *config.size_per_file + 1044);
      }
      read += back.payloads.size();
    }
    // No datagram is lost across the splits.
    EXPECT_EQ(read, c.written);
  }
}

TEST(CaptureFile, InvalidConfigurationsNameEveryProblem) {
  CaptureConfig config;
  config.output_path = "out/run.hlvx";
  config.recv_buffer_size = 0;
  config.size_per_file = 1000;
  config.max_total_duration = 0;
  // validate gathers every problem into one message instead of stopping at the first.
  const Status s = config.validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "Invalid capture configuration: Capture output path \"out/run.hlvx\" must end in .pcap; recv_buffer_size "
            "must be between 1 and 65536 (got 0); max_total_duration must be greater than 0; size_per_file must be "
            "at least 1.0 MB");
  // An existing file is never overwritten.
  TempDir dir;
  // Three bytes stand in as the existing file; create must refuse it and name it in the error.
  recording::testing::write_bytes(dir / "taken.pcap", {1, 2, 3});
  auto writer = CaptureWriter::create(config_for(dir / "taken.pcap"), nullptr);
  ASSERT_FALSE(writer.ok());
  EXPECT_NE(writer.error().chain().find("taken.pcap"), std::string::npos) << writer.error().chain();
}

// A file size limit in a child plays the full disk: the failing flush is a
// clear error and the file keeps exactly the records written before it.
TEST(CaptureFaults, FullDiskKeepsOnlyCompleteRecords) {
  TempDir dir;
  const auto path = dir / "full.pcap";
  constexpr std::size_t kPayload = 1000;
  constexpr std::size_t kRecord = 16 + 28 + kPayload;
  constexpr int kLimit = 100'000;
  // Runs in a child so the resource limit stays out of the test process. Results 200 to 204 mark a
  // failed check; anything lower is the number of flushes that went through.
  const int status = recording::testing::run_in_child([&] {
    // Ignoring SIGXFSZ turns the over-limit write into an error from the call instead of killing
    // the child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 200;
    auto writer = CaptureWriter::create(config_for(path), nullptr);
    if (!writer.ok()) return 201;
    const auto payload = testing::payload_bytes(kPayload);
    for (int flushes = 0; flushes < 100; ++flushes) {
      // Seven records per flush: the limit falls inside a flush.
      for (int i = 0; i < 7; ++i) {
        if (!writer->write(payload, kPayload, kSensor, kGroup, at_ns(kStart), CaptureWriter::Clock::now()).ok())
          return 202;
      }
      Status s = writer->flush();
      if (s.ok()) continue;
      // Only the file-too-large error counts as the expected failure; os error 27 is EFBIG on
      // Linux.
      if (s.error().chain().find("File too large (os error 27)") == std::string::npos) return 203;
      (void)writer->finish();
      return flushes;
    }
    return 204;
  });
  ASSERT_TRUE(WIFEXITED(status));
  const int flushes = WEXITSTATUS(status);
  ASSERT_LT(flushes, 200) << "check " << flushes << " failed in the child";
  // Whole flushes made it; the one that failed was cut off again.
  const std::size_t kept = 7 * static_cast<std::size_t>(flushes);
  // With 1044-byte records, each flush adds 7308 bytes. (100'000 − 24) / 7308 = 13, so 91 records
  // and 95'028 bytes fit, while a 14th flush would need 102'336.
  EXPECT_EQ(kept, (kLimit - 24) / (7 * kRecord) * 7);
  // The file must end after the last whole flush, holding no partial record from the failed one.
  EXPECT_EQ(std::filesystem::file_size(path), 24 + kept * kRecord);
  const ReadBack back = read_all(path);
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.payloads.size(), kept);
  EXPECT_EQ(back.counts.damaged, 0u);
}

TEST(CaptureFaults, KilledWriterLeavesEveryCompleteRecordReadable) {
  TempDir dir;
  const auto path = dir / "killed.pcap";
  // Flushing stdio before fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    auto writer = CaptureWriter::create(config_for(path), nullptr);
    // _exit skips the exit handlers and static destructors inherited from the test process.
    if (!writer.ok()) _exit(1);
    const auto payload = testing::payload_bytes(160);
    for (;;) {
      for (int i = 0; i < 64; ++i)
        (void)writer->write(payload, 160, kSensor, kGroup, at_ns(kStart), CaptureWriter::Clock::now());
      if (!writer->flush().ok()) _exit(2);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto size = [&] {
    std::error_code ec;
    const auto s = std::filesystem::file_size(path, ec);
    // Reports zero while the file does not exist yet.
    return ec ? 0 : s;
  };
  while (size() < 2'000'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::uint64_t bytes = std::filesystem::file_size(path);
  // Counts the whole 204-byte records after the 24-byte header; a cut tail is not counted.
  const std::uint64_t complete = (bytes - 24) / (16 + 28 + 160);
  ASSERT_GT(complete, 1000u);
  const ReadBack back = read_all(path);
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.payloads.size(), complete);
  // The kernel may stop a write cut short by SIGKILL at a page boundary:
  // then the last record is cut, and counted as damaged.
  EXPECT_EQ(back.counts.damaged, bytes == 24 + complete * (16 + 28 + 160) ? 0u : 1u);
}

}  // namespace
}  // namespace halvex::capture
