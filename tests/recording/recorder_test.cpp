// HalvexRecorder: configuration rules, file names, splitting and limits.
#include "recording/recorder.h"

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "files/output_path.h"
#include "recording/playback.h"
#include "tests/recording/support.h"

namespace halvex::recording {
namespace {

using testing::recorder_config;
using testing::TempDir;

// Validates the configuration and returns each reported problem as its own string, or an empty
// list when validation passes. The message must begin with the fixed heading; the rest is cut at
// every "\n - " separator. For example, "RecorderConfig validation failed:\n - A\n - B" loses its
// heading to become "\n - A\n - B", which yields {"A", "B"}.
std::vector<std::string> problems_of(const RecorderConfig& config) {
  const Status s = config.validate();
  if (s.ok()) return {};
  std::vector<std::string> lines;
  std::string text = s.error().message();
  const std::string head = "RecorderConfig validation failed:";
  // rfind with a start of 0 only matches at position 0, so this is a prefix check. A missing
  // heading fails the test, but parsing still goes on.
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  text = text.substr(head.size());
  for (std::size_t pos = 0; (pos = text.find("\n - ", pos)) != std::string::npos;) {
    // The next separator is searched for after the current one's four characters. Its position is
    // where the current problem ends.
    const std::size_t next = text.find("\n - ", pos + 4);
    // The last problem has no separator after it, so it runs to the end of the text.
    lines.push_back(text.substr(pos + 4, next == std::string::npos ? std::string::npos : next - pos - 4));
    // Steps past the separator just found, so the next find cannot return it again.
    pos = pos + 4;
  }
  return lines;
}

// Frame records of one file, as (frame_index_log, frame_index) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> records_of(const std::filesystem::path& path) {
  // Reads the file from the start and collects one pair per frame. Reading stops at the first
  // next_frame call that does not return ok, so a damaged file gives a shorter list and not an
  // error.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  HalvexPlaybackBase playback(false);
  EXPECT_TRUE(playback.open_file(path).ok());
  while (playback.next_frame().ok()) {
    // The first value comes from the record header the recorder writes and the second from the
    // frame's own header. This lets tests tell the recorder's running count apart from the index
    // the frame carried.
    out.emplace_back(playback.current_frame_header().frame_index_log, playback.current_frame().header.frame_index);
  }
  return out;
}

// One table row: a name that is printed on failure, an edit applied to the default test
// configuration, and the exact problems expected. The problems are compared in order, so the order
// in which validate checks its rules is part of what is tested.
struct ValidationCase {
  const char* name;
  std::function<void(RecorderConfig&)> change;
  std::vector<std::string> problems;
};

// Each row starts from recorder_config("rec/run.hlvx") with the smallest buffer, so only the
// fields a row edits can cause problems. An empty path reports two problems because it also has no
// extension. A name made of only a dot part such as ".hlvx" counts as having no extension. An
// extension that is not valid UTF-8 is treated the same way. Extension matching is case-sensitive.
TEST(RecorderConfig, ValidationRules) {
  const std::vector<ValidationCase> cases = {
      {"valid hlvx", [](RecorderConfig&) {}, {}},
      {"valid bin", [](RecorderConfig& c) { c.output_path = "rec/run.bin"; }, {}},
      {"empty path",
       [](RecorderConfig& c) { c.output_path = ""; },
       {"Output path cannot be empty", "Output path must have a file extension (.bin or .hlvx)"}},
      {"no extension",
       [](RecorderConfig& c) { c.output_path = "rec/run"; },
       {"Output path must have a file extension (.bin or .hlvx)"}},
      {"hidden file only",
       [](RecorderConfig& c) { c.output_path = "rec/.hlvx"; },
       {"Output path must have a file extension (.bin or .hlvx)"}},
      {"extension not UTF-8",
       [](RecorderConfig& c) { c.output_path = "rec/run.\xff"; },
       {"Output path must have a file extension (.bin or .hlvx)"}},
      {"extension case matters",
       [](RecorderConfig& c) { c.output_path = "rec/run.HLVX"; },
       {"Invalid file extension '.HLVX'. Only '.bin' and '.hlvx' are supported"}},
      {"zero limits",
       [](RecorderConfig& c) {
         // All four count and duration limits are rejected at zero, each with its own problem. The
         // size fields are left alone here.
         c.frames_per_file = 0;
         c.duration_per_file = 0;
         c.max_total_frames = 0;
         c.max_total_duration = 0;
       },
       {"frames_per_file must be greater than 0", "duration_per_file must be greater than 0",
        "max_total_frames must be greater than 0", "max_total_duration must be greater than 0"}},
      {"buffer at 1 MiB", [](RecorderConfig& c) { c.buffer_size = 1048576; }, {}},
      {"buffer at 64 MiB", [](RecorderConfig& c) { c.buffer_size = 67108864; }, {}},
      {"buffer too small",
       [](RecorderConfig& c) { c.buffer_size = 1048575; },
       {"buffer_size should be at least 1MB for reasonable performance"}},
      {"buffer too large",
       [](RecorderConfig& c) { c.buffer_size = 67108865; },
       {"buffer_size should not exceed 64MB to avoid excessive memory usage"}},
      {"sizes below 1 MB",
       [](RecorderConfig& c) {
         // A zero max_total_size fails both the 1 MB floor and the per-file comparison. The
         // comparison message prints the raw byte values.
         c.max_total_size = 0;
         c.size_per_file = 1048575;
       },
       {"size_per_file must not be less than 1 MB", "max_total_size must not be less than 1 MB",
        "size_per_file (1048575) cannot be greater than max_total_size (0)"}},
      {"sizes at 1 MB",
       [](RecorderConfig& c) {
         // The 1 MB floor is inclusive: exactly 1048576 bytes is accepted for both size fields.
         c.size_per_file = 1048576;
         c.max_total_size = 1048576;
       },
       {}},
      {"per-file above totals",
       [](RecorderConfig& c) {
         // The three per-file and total pairs are checked independently, so all three problems
         // appear in one message in the order frames, duration, size.
         c.frames_per_file = 5;
         c.max_total_frames = 3;
         c.duration_per_file = 60;
         c.max_total_duration = 30;
         c.size_per_file = 4 * files::kMiB;
         c.max_total_size = 2 * files::kMiB;
       },
       {"frames_per_file (5) cannot be greater than max_total_frames (3)",
        "duration_per_file (60) cannot be greater than max_total_duration (30)",
        "size_per_file (4194304) cannot be greater than max_total_size (2097152)"}},
      {"per-file equal to totals",
       [](RecorderConfig& c) {
         // Only a per-file value strictly greater than its total is rejected; equal values pass.
         c.frames_per_file = 3;
         c.max_total_frames = 3;
       },
       {}},
      {"every rule in order",
       [](RecorderConfig& c) {
         // Fixes the order of the rules: extension, then limits, then buffer, then size floor,
         // then comparisons. size_per_file = 1 produces no comparison problem here because
         // max_total_size keeps the value recorder_config leaves it with.
         c.output_path = "x.txt";
         c.frames_per_file = 0;
         c.buffer_size = 0;
         c.size_per_file = 1;
         c.duration_per_file = 9;
         c.max_total_duration = 8;
       },
       {"Invalid file extension '.txt'. Only '.bin' and '.hlvx' are supported",
        "frames_per_file must be greater than 0", "buffer_size should be at least 1MB for reasonable performance",
        "size_per_file must not be less than 1 MB",
        "duration_per_file (9) cannot be greater than max_total_duration (8)"}},
  };
  // Every row gets a fresh configuration, so one row's edits cannot leak into the next.
  for (const ValidationCase& c : cases) {
    RecorderConfig config = recorder_config("rec/run.hlvx");
    c.change(config);
    EXPECT_EQ(problems_of(config), c.problems) << c.name;
  }
}

// The message is the heading followed by one "\n - " line per problem, with no trailing newline.
TEST(RecorderConfig, ValidationErrorTextAndLog) {
  RecorderConfig config = recorder_config("");
  const Status s = config.validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "RecorderConfig validation failed:\n - Output path cannot be empty\n"
            " - Output path must have a file extension (.bin or .hlvx)");
  // validate also logs, so it is run again in a forked child at info level and that child's
  // standard error is captured.
  const std::string log = testing::stderr_of_child("info", [&] { (void)config.validate(); });
  EXPECT_NE(log.find("ERROR halvex_recorder::config] RecorderConfig validation failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] RecorderConfig {\n    "), std::string::npos) << log;
  // Each problem is logged on its own line after the log prefix. The prefix's closing "] " plus
  // the problem's " - " gives two spaces after the bracket.
  EXPECT_NE(log.find("]  - Output path cannot be empty\n"), std::string::npos) << log;
}

// Checks the multi-line text of a configuration with per-file limits, some totals left unset and a
// timestamped name.
TEST(RecorderConfig, TextForm) {
  RecorderConfig config = recorder_config("rec/run.hlvx");
  config.timestamp_filename = true;
  config.frames_per_file = 100;
  // 3725 s = 3600 + 2·60 + 5, printed as "1h 2m 5s".
  config.duration_per_file = 3725;
  // 1536·1024 = 1572864 bytes, which prints as "1.5 MB" in 1024-based units.
  config.size_per_file = 1536 * 1024;
  // A total under one minute prints in seconds only. Totals the test does not set print as
  // "unlimited".
  config.max_total_duration = 59;
  // The buffer size is printed as a raw byte count, not through the size formatter.
  config.buffer_size = 4 * files::kMiB;
  EXPECT_EQ(config.to_string(),
            "RecorderConfig {\n"
            "  Output: rec/run.hlvx (with timestamp)\n"
            "  Per-file limits:\n"
            "    Frames: 100\n"
            "    Duration: 1h 2m 5s\n"
            "    Size: 1.5 MB\n"
            "  Total limits:\n"
            "    Frames: unlimited\n"
            "    Duration: 59s\n"
            "    Size: unlimited\n"
            "  Buffer size: 4194304\n"
            "}");
  config.timestamp_filename = false;
  // Without a timestamp the suffix is empty, but the space before it remains, so the line ends in
  // "run.hlvx \n".
  EXPECT_NE(config.to_string().find("  Output: rec/run.hlvx \n"), std::string::npos);
}

TEST(RecorderConfig, DurationAndByteTexts) {
  // Hours are never folded into days: 90061 = 25·3600 + 60 + 1 gives "25h 1m 1s".
  const std::vector<std::pair<std::uint64_t, std::string>> durations = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {90061, "25h 1m 1s"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(files::format_duration(s), text) << s;
  // Sizes use 1024 steps with one decimal and stop at TB. 1048575 stays in KB as "1024.0 KB", and
  // 1<<60 bytes prints as 1048576 TB.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {{0, "0 B"},
                                                                    {1023, "1023 B"},
                                                                    {1024, "1.0 KB"},
                                                                    {1536, "1.5 KB"},
                                                                    {1048575, "1024.0 KB"},
                                                                    {1048576, "1.0 MB"},
                                                                    {5ULL << 40, "5.0 TB"},
                                                                    {1ULL << 60, "1048576.0 TB"}};
  for (const auto& [b, text] : sizes) EXPECT_EQ(files::format_bytes(b), text) << b;
}

TEST(OutputPath, NamesFromBaseTimestampAndIndex) {
  TempDir dir;
  std::tm start{};
  // std::tm counts years from 1900 and months from 0, so tm_mon = 4 is May and the stamp reads
  // 20240501_120000.
  start.tm_year = 2024 - 1900;
  start.tm_mon = 4;
  start.tm_mday = 1;
  start.tm_hour = 12;
  const auto base = dir / "rec/run.hlvx";
  // Returns the generated path relative to the scratch directory, or an empty string after a
  // failed expectation.
  const auto name = [&](std::optional<std::uint32_t> index, bool timestamp) {
    auto p = files::generate_output_path(base, index, timestamp, start);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->lexically_relative(dir.path()).string() : std::string();
  };
  // A name is built as stem, then "_YYYYMMDD_HHMMSS" when stamped, then ".NNN" when indexed, then
  // the extension. The index is zero-padded to three digits, and wider numbers such as 1234 are
  // kept whole.
  EXPECT_EQ(name(std::nullopt, true), "rec/run_20240501_120000.hlvx");
  EXPECT_EQ(name(0, true), "rec/run_20240501_120000.000.hlvx");
  EXPECT_EQ(name(1, true), "rec/run_20240501_120000.001.hlvx");
  EXPECT_EQ(name(0, false), "rec/run.000.hlvx");
  EXPECT_EQ(name(1234, false), "rec/run.1234.hlvx");
  EXPECT_EQ(name(std::nullopt, false), "rec/run.hlvx");

  // A bare file name with no directory part is given a "./" prefix.
  auto bare = files::generate_output_path("no-such-recording-name.bin", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->string(), "./no-such-recording-name.bin");
}

// Missing parent directories are created, however deep, and a WARN line names the quoted
// directory.
TEST(OutputPath, MissingDirectoryIsCreatedWithWarning) {
  TempDir dir;
  const auto base = dir / "a/b/c/run.hlvx";
  const std::string log = testing::stderr_of_child(
      "info", [&] { (void)files::generate_output_path(base, std::nullopt, false, std::nullopt); });
  EXPECT_NE(log.find(fmt::format("WARN  file_utils] Output directory does not exist. Creating: \"{}\"\n",
                                 (dir / "a/b/c").string())),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));

  // A file where the directory should be cannot be turned into one.
  testing::write_bytes(dir / "blocker", {1});
  // A regular file named blocker sits where a directory is needed. The error names the directory
  // that could not be created and carries the underlying cause.
  auto blocked = files::generate_output_path(dir / "blocker/sub/run.hlvx", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(),
            fmt::format("Failed to create output directory: \"{}\"", (dir / "blocker/sub").string()));
  ASSERT_NE(blocked.error().cause(), nullptr);
}

// create rejects an output name that already exists, and the existing bytes stay as they were.
TEST(Recorder, ExistingTargetIsNeverOverwritten) {
  TempDir dir;
  testing::write_bytes(dir / "run.hlvx", {'k', 'e', 'e', 'p'});
  auto recorder = HalvexRecorder::create(recorder_config(dir / "run.hlvx"));
  ASSERT_FALSE(recorder.ok());
  EXPECT_EQ(recorder.error().message(), fmt::format("Output file \"{}\" already exists", (dir / "run.hlvx").string()));
  EXPECT_EQ(testing::read_bytes(dir / "run.hlvx"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));

  // A dangling symbolic link counts as existing too.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.hlvx");
  // The link's target must still not exist afterwards, so nothing was written through the link.
  EXPECT_FALSE(HalvexRecorder::create(recorder_config(dir / "link.hlvx")).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// With frames_per_file = 2 and five frames, the split status comes with the third and fifth
// frames. Those frames open the new file and are written into it, as the records below show (102
// and 104 are the first records of their files). Any per-file limit gives indexed names starting
// at 000.
TEST(Recorder, SplitsByFrameCountWithIndexedNames) {
  TempDir dir;
  RecorderConfig config = recorder_config(dir / "run.hlvx");
  config.frames_per_file = 2;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok());
  std::vector<RecordStatus> statuses;
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto s = recorder->record_frame(testing::frame(100 + i));
    ASSERT_TRUE(s.ok()) << s.error().message();
    statuses.push_back(*s);
  }
  EXPECT_EQ(statuses, (std::vector<RecordStatus>{RecordStatus::ok(), RecordStatus::ok(),
                                                 RecordStatus::split(StopReason::FrameLimit), RecordStatus::ok(),
                                                 RecordStatus::split(StopReason::FrameLimit)}));
  EXPECT_EQ(recorder->total_frames(), 5u);
  EXPECT_EQ(recorder->file_count(), 3u);
  // finalize takes the recorder as an rvalue, so the recorder must not be used afterwards.
  ASSERT_TRUE(std::move(*recorder).finalize().ok());

  EXPECT_EQ(testing::file_names(dir.path()),
            (std::vector<std::string>{"run.000.hlvx", "run.001.hlvx", "run.002.hlvx"}));
  using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(records_of(dir / "run.000.hlvx"), (Records{{0, 100}, {1, 101}}));
  // frame_index_log counts across files.
  EXPECT_EQ(records_of(dir / "run.001.hlvx"), (Records{{2, 102}, {3, 103}}));
  EXPECT_EQ(records_of(dir / "run.002.hlvx"), (Records{{4, 104}}));
}

// The timestamp is taken once for the whole recording, so every split file carries the same stamp
// and differs only in its index.
TEST(Recorder, TimestampedSplitFilesShareOneTimestamp) {
  TempDir dir;
  RecorderConfig config = recorder_config(dir / "run.bin");
  config.timestamp_filename = true;
  config.frames_per_file = 1;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder->record_frame(testing::frame(0)).ok());
  ASSERT_TRUE(recorder->record_frame(testing::frame(1)).ok());
  ASSERT_TRUE(std::move(*recorder).finalize().ok());
  const auto names = testing::file_names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  const std::regex pattern(R"(run_(\d{8}_\d{6})\.00([01])\.bin)");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(names[0], first, pattern)) << names[0];
  ASSERT_TRUE(std::regex_match(names[1], second, pattern)) << names[1];
  // Group 1 of each match is the date and time part.
  EXPECT_EQ(first[1], second[1]);

  // Without per-file limits there is no index.
  RecorderConfig single = recorder_config(dir / "one.hlvx");
  single.timestamp_filename = true;
  auto one = HalvexRecorder::create(single);
  ASSERT_TRUE(one.ok());
  // The file is already open after create, and current_file_path reports its name before any frame
  // is recorded.
  EXPECT_TRUE(std::regex_match(one->current_file_path().filename().string(), std::regex(R"(one_\d{8}_\d{6}\.hlvx)")));
}

// With max_total_frames = 3 the third frame is written and reports stop. Later frames report the
// same stop without writing anything: the file size and total_frames stay where they were.
TEST(Recorder, TotalFrameLimitStopsWithoutWriting) {
  TempDir dir;
  RecorderConfig config = recorder_config(dir / "run.hlvx");
  config.max_total_frames = 3;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok());
  EXPECT_EQ(*recorder->record_frame(testing::frame(0)), RecordStatus::ok());
  EXPECT_EQ(*recorder->record_frame(testing::frame(1)), RecordStatus::ok());
  EXPECT_EQ(*recorder->record_frame(testing::frame(2)), RecordStatus::stop(StopReason::FrameLimit));
  const auto size_at_stop = std::filesystem::file_size(dir / "run.hlvx");
  EXPECT_EQ(*recorder->record_frame(testing::frame(3)), RecordStatus::stop(StopReason::FrameLimit));
  EXPECT_EQ(*recorder->record_frame(testing::frame(4)), RecordStatus::stop(StopReason::FrameLimit));
  EXPECT_EQ(std::filesystem::file_size(dir / "run.hlvx"), size_at_stop);
  EXPECT_EQ(recorder->total_frames(), 3u);
  ASSERT_TRUE(std::move(*recorder).finalize().ok());
  EXPECT_EQ(records_of(dir / "run.hlvx").size(), 3u);
}

// Models the bytes on disk: 36 per file header and 26 per record header plus the encoded frame.
// The final check against the real file sizes confirms this model.
TEST(Recorder, SizeLimitsCountHeadersAndKeepTheCrossingFrame) {
  TempDir dir;
  RecorderConfig config = recorder_config(dir / "run.hlvx");
  config.size_per_file = files::kMiB;
  config.max_total_size = 2 * files::kMiB;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok());
  const HalvexFrameWrapper big = testing::frame(0, 0, 0, 20, 400);  // 8000 points
  const std::uint64_t record = 26 + testing::encode(big).size();
  // Each record is over 300000 bytes, so a 1 MiB file fills within a few frames and the 20-frame
  // loop reaches the 2 MiB total.
  ASSERT_GT(record, 300'000u);

  std::vector<RecordStatus> statuses;
  // Both counters start with the first file's header.
  std::uint64_t file_bytes = 36, total = 36;
  for (int i = 0; i < 20; ++i) {
    auto s = recorder->record_frame(big);
    ASSERT_TRUE(s.ok());
    statuses.push_back(*s);
    // A split is reported on the frame after the one that crossed the limit. The crossing frame
    // stays in the old file, which therefore ends at or above 1 MiB but was below it before that
    // last record.
    if (s->kind == RecordStatus::Kind::Split) {
      // The previous file reached the limit with its last frame.
      EXPECT_GE(file_bytes, files::kMiB);
      EXPECT_LT(file_bytes - record, files::kMiB);
      file_bytes = 36;
      // The new file's header counts toward the total as well.
      total += 36;
    }
    file_bytes += record;
    total += record;
    if (s->kind == RecordStatus::Kind::Stop) break;
  }
  ASSERT_EQ(statuses.back(), RecordStatus::stop(StopReason::SizeLimit));
  // The stopping frame is itself written, so the total ends at or above 2 MiB and was below it
  // before that frame.
  EXPECT_GE(total, 2 * files::kMiB);
  EXPECT_LT(total - record, 2 * files::kMiB);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), RecordStatus::split(StopReason::SizeLimit)), 1);
  // Once stopped, every later frame keeps reporting the size stop.
  EXPECT_EQ(*recorder->record_frame(big), RecordStatus::stop(StopReason::SizeLimit));
  ASSERT_TRUE(std::move(*recorder).finalize().ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "run.000.hlvx") + std::filesystem::file_size(dir / "run.001.hlvx"), total);
}

// duration_per_file = 1 and max_total_duration = 2 seconds. After about 1.05 s the second frame
// splits. After about 2.05 s the third frame reports stop and, unlike a frame-limit stop, is not
// counted, so total_frames is 2.
TEST(Recorder, DurationLimits) {
  TempDir dir;
  RecorderConfig config = recorder_config(dir / "run.hlvx");
  config.duration_per_file = 1;
  config.max_total_duration = 2;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok());
  EXPECT_EQ(*recorder->record_frame(testing::frame(0)), RecordStatus::ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_EQ(*recorder->record_frame(testing::frame(1)), RecordStatus::split(StopReason::DurationLimit));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(*recorder->record_frame(testing::frame(2)), RecordStatus::stop(StopReason::DurationLimit));
  EXPECT_EQ(recorder->total_frames(), 2u);
}

TEST(Recorder, OversizedFrameFailsAndLeavesTheFileAlone) {
  TempDir dir;
  auto recorder = HalvexRecorder::create(recorder_config(dir / "run.hlvx"));
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder->record_frame(testing::frame(0)).ok());
  const auto size = std::filesystem::file_size(dir / "run.hlvx");
  // 64·512 = 32768 points encode to more than the 1 MiB buffer.
  auto failed = recorder->record_frame(testing::frame(1, 0, 0, 64, 512));  // about 1.5 MiB encoded
  ASSERT_FALSE(failed.ok());
  // The failed frame is not counted and the file does not change, so the recorder can go on
  // recording.
  EXPECT_EQ(failed.error().message(), "Buffer too small");
  EXPECT_EQ(recorder->total_frames(), 1u);
  EXPECT_EQ(std::filesystem::file_size(dir / "run.hlvx"), size);
  ASSERT_TRUE(recorder->record_frame(testing::frame(2)).ok());
  ASSERT_TRUE(std::move(*recorder).finalize().ok());
  using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The failed frame used no log index: the next frame, frame_index 2, is recorded with
  // frame_index_log 1.
  EXPECT_EQ(records_of(dir / "run.hlvx"), (Records{{0, 0}, {1, 2}}));
}

// With frames_per_file = 1, the second frame needs run.001.hlvx. A file placed at that name makes
// each attempt fail with "already exists". Once it is removed, the same frame succeeds on the same
// name, and the failed attempts neither advance the index nor the file count.
TEST(Recorder, FailedSwitchIsRetriedOnTheSameName) {
  TempDir dir;
  RecorderConfig config = recorder_config(dir / "run.hlvx");
  config.frames_per_file = 1;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder->record_frame(testing::frame(0)).ok());
  testing::write_bytes(dir / "run.001.hlvx", {'x'});
  auto blocked = recorder->record_frame(testing::frame(1));
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().message().find("already exists"), std::string::npos);
  EXPECT_FALSE(recorder->record_frame(testing::frame(1)).ok());
  std::filesystem::remove(dir / "run.001.hlvx");
  auto retried = recorder->record_frame(testing::frame(1));
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, RecordStatus::split(StopReason::FrameLimit));
  EXPECT_EQ(recorder->file_count(), 2u);
  // The first file was closed properly before the failed attempt.
  EXPECT_EQ(records_of(dir / "run.000.hlvx").size(), 1u);
}

// The debug filter is needed for the split and close lines. Values such as "0 MB" show file sizes
// as whole megabytes.
TEST(Recorder, LogLines) {
  TempDir dir;
  const std::string log = testing::stderr_of_child("debug", [&] {
    RecorderConfig config = recorder_config(dir / "run.hlvx");
    config.frames_per_file = 1;
    config.max_total_frames = 2;
    auto recorder = HalvexRecorder::create(config);
    (void)recorder->record_frame(testing::frame(0));
    (void)recorder->record_frame(testing::frame(1));
    (void)std::move(*recorder).finalize();
  });
  const std::string first = (dir / "run.000.hlvx").string();
  const std::string second = (dir / "run.001.hlvx").string();
  for (const std::string& line :
       {fmt::format("INFO  halvex_recorder] Starting new file: \"{}\"\n", first),
        std::string("DEBUG halvex_recorder] Splitting file due to: frame limit reached\n"),
        fmt::format("DEBUG halvex_recorder] Closed file: \"{}\" (1 frames, 0 MB)\n", first),
        fmt::format("INFO  halvex_recorder] Starting new file: \"{}\"\n", second),
        std::string("INFO  halvex_recorder] Total limit reached: frame limit reached\n"),
        fmt::format("INFO  halvex_recorder] Final file: \"{}\" (1 frames, 0 MB)\n", second),
        std::string("INFO  halvex_recorder] Recording complete: 2 total frames in 2 files\n")}) {
    // Each line is searched for anywhere in the captured text, so their relative order is not
    // checked.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- in ---\n" << log;
  }
}

}  // namespace
}  // namespace halvex::recording
