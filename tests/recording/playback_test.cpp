// HalvexPlaybackBase and the paced reader on real recording files.
#include "recording/playback.h"

#include <thread>

#include <gtest/gtest.h>

#include "recording/format.h"
#include "recording/paced_reader.h"
#include "recording/recorder.h"
#include "tests/recording/support.h"

namespace halvex::recording {
namespace {

using testing::TempDir;

// Records `frames` into `path` (one file, no limits).
void record(const std::filesystem::path& path, const std::vector<HalvexFrameWrapper>& frames,
            std::size_t buffer_size = kMinBufferSize) {
  // ASSERT failures inside this void helper return only from the helper, so a caller goes on
  // running after a failed recording.
  RecorderConfig config;
  config.output_path = path;
  config.buffer_size = buffer_size;
  auto recorder = HalvexRecorder::create(config);
  ASSERT_TRUE(recorder.ok()) << recorder.error().message();
  for (const auto& f : frames) {
    auto s = recorder->record_frame(f);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  ASSERT_TRUE(std::move(*recorder).finalize().ok());
}

// Appends one raw record: a header with `message_type` and `message` as its body.
void append_record(std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& message,
                   std::uint16_t message_type, std::optional<std::uint32_t> data_size = std::nullopt) {
  FrameLogHeader h;
  // data_size defaults to the true message length; a larger value builds a header that promises
  // more bytes than the file holds.
  h.data_size = data_size.value_or(static_cast<std::uint32_t>(message.size()));
  h.message_type = message_type;
  // Every other header field keeps its default, including the timestamps and the log index.
  const auto bytes = h.encode();
  file.insert(file.end(), bytes.begin(), bytes.end());
  file.insert(file.end(), message.begin(), message.end());
}

// Builds a default prefix and header with no records; playback accepts it, so the default prefix
// carries a valid signature.
std::vector<std::uint8_t> empty_recording() {
  const auto prefix = DataLogPrefix{}.encode();
  const auto header = DataLogHeader{}.encode();
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

FrameReadErrorKind next_kind(HalvexPlaybackBase& playback) {
  const FrameReadStatus s = playback.next_frame();
  // A successful read maps to the value 255, so each call gives a single kind to compare, for
  // example against EndOfFile.
  return s.ok() ? static_cast<FrameReadErrorKind>(255) : s.error().kind;
}

TEST(Playback, DebugTexts) {
  // An empty message prints the kind alone; otherwise the message follows the kind in quotes and
  // parentheses.
  EXPECT_EQ((FrameReadError{FrameReadErrorKind::EndOfFile, {}}).debug_text(), "EndOfFile");
  EXPECT_EQ((FrameReadError{FrameReadErrorKind::IOError, "No file is open"}).debug_text(),
            "IOError(\"No file is open\")");
  // Quotes and newlines inside the message are escaped with backslashes, so the text stays on one
  // line.
  EXPECT_EQ((FrameReadError{FrameReadErrorKind::ParseError, "say \"hi\"\n"}).debug_text(),
            "ParseError(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ((FrameReadError{FrameReadErrorKind::InvalidFrame, "x"}).debug_text(), "InvalidFrame(\"x\")");
  EXPECT_EQ((FrameReadError{FrameReadErrorKind::DeserializeError, "x"}).debug_text(), "DeserializeError(\"x\")");
}

TEST(Playback, WithoutAFile) {
  // With no file, reads and rewinds fail with the same "No file is open" message, and the current
  // frame stays default-constructed.
  HalvexPlaybackBase playback(true);
  EXPECT_FALSE(playback.is_open());
  const FrameReadStatus s = playback.next_frame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().debug_text(), "IOError(\"No file is open\")");
  const Status r = playback.rewind();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No file is open");
  EXPECT_EQ(playback.current_frame(), HalvexFrameWrapper{});
}

TEST(Playback, EmptyRecordingEndsAtOnce) {
  TempDir dir;
  testing::write_bytes(dir / "empty.hlvx", empty_recording());
  HalvexPlaybackBase playback(true);
  ASSERT_TRUE(playback.open_file(dir / "empty.hlvx").ok());
  EXPECT_TRUE(playback.is_open());
  // Reading past the end can be repeated: each further call reports EndOfFile again, and the index
  // stays 0 because no frame was read.
  EXPECT_EQ(next_kind(playback), FrameReadErrorKind::EndOfFile);
  EXPECT_EQ(next_kind(playback), FrameReadErrorKind::EndOfFile);
  EXPECT_EQ(playback.current_frame_index(), 0u);
}

TEST(Playback, OpeningFailuresKeepTheOpenFile) {
  TempDir dir;
  record(dir / "good.hlvx", {testing::frame(1), testing::frame(2)});
  std::vector<std::uint8_t> bad_magic = empty_recording();
  // Changing the fourth signature byte makes the signature check fail.
  bad_magic[3] = 'Y';
  testing::write_bytes(dir / "magic.hlvx", bad_magic);
  // Five bytes give the signature plus one byte of the four-byte header size, so reading the
  // prefix runs out of data.
  testing::write_bytes(dir / "short.hlvx", {'H', 'L', 'V', 'X', 28});
  std::vector<std::uint8_t> short_header = empty_recording();
  // 20 bytes cover the prefix and only part of the 28-byte header.
  short_header.resize(20);
  testing::write_bytes(dir / "header.hlvx", short_header);
  std::filesystem::create_directory(dir / "folder.hlvx");

  HalvexPlaybackBase playback(false);
  // A good file is opened and moved on one frame first, so each failed open below can be checked
  // for leaving this state as it was.
  ASSERT_TRUE(playback.open_file(dir / "good.hlvx").ok());
  ASSERT_TRUE(playback.next_frame().ok());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.hlvx", "No such file or directory (os error 2)"},
      {"magic.hlvx", "Invalid file signature, not a valid Halvex data log."},
      {"short.hlvx", "failed to fill whole buffer"},
      {"header.hlvx", "failed to fill whole buffer"},
      {"folder.hlvx", "Is a directory (os error 21)"},
  };
  for (const auto& [name, message] : cases) {
    // Each failure is reported with its own message, some from the operating system and some from
    // short reads.
    const Status s = playback.open_file(dir / name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().message(), message) << name;
  }
  // Still on the good file, after its first frame.
  ASSERT_TRUE(playback.next_frame().ok());
  EXPECT_EQ(playback.current_frame().header.frame_index, 2u);
  // current_frame_index counts frames read since the open or the last rewind, so 2 here shows the
  // failed opens neither reset nor reopened the good file.
  EXPECT_EQ(playback.current_frame_index(), 2u);
}

TEST(Playback, ReadsFramesRewindsAndReportsTimes) {
  TempDir dir;
  const std::vector<HalvexFrameWrapper> frames = {testing::frame(7, 1700000000, 5), testing::frame(8, 1700000001, 6)};
  record(dir / "two.hlvx", frames);
  HalvexPlaybackBase playback(false);
  // stderr_of_child captures what the open logs at info level; the file is opened again below for
  // the reads that are checked.
  const std::string log = testing::stderr_of_child("info", [&] { (void)playback.open_file(dir / "two.hlvx"); });
  EXPECT_NE(log.find("INFO  halvex_playback_base] Found valid Halvex data log file: "), std::string::npos) << log;
  // The version in the log comes from the packed api_version the recorder wrote into the header.
  EXPECT_NE(log.find("] Logged using API version: 0.7.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Log created at: "), std::string::npos) << log;

  ASSERT_TRUE(playback.open_file(dir / "two.hlvx").ok());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(playback.next_frame().ok());
      EXPECT_EQ(playback.current_frame(), frames[i]);
      EXPECT_EQ(playback.current_frame_index(), i + 1);
      // The timestamp is seconds times 1e9 plus nanoseconds; for the second frame that is
      // 1700000001 * 1'000'000'000 + 6.
      EXPECT_EQ(playback.current_frame_timestamp_ns(),
                (1700000000 + static_cast<std::int64_t>(i)) * 1'000'000'000 + 5 + static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(next_kind(playback), FrameReadErrorKind::EndOfFile);
    // After EndOfFile a rewind sets the index back to 0, and the second pass must yield the same
    // two frames.
    ASSERT_TRUE(playback.rewind().ok());
    EXPECT_EQ(playback.current_frame_index(), 0u);
  }
}

TEST(Playback, TruncatedRecordsAtTheEnd) {
  TempDir dir;
  record(dir / "full.hlvx", {testing::frame(1), testing::frame(2)});
  const auto full = testing::read_bytes(dir / "full.hlvx");
  // Offset at which the second record's header starts: the 36-byte file header plus the first
  // record's 26-byte header and its message.
  const std::size_t second_record = 36 + 26 + testing::encode(testing::frame(1)).size();

  // Cut inside the second message: an I/O error, then the end.
  std::vector<std::uint8_t> cut(full.begin(), full.end() - 10);
  testing::write_bytes(dir / "cut.hlvx", cut);
  HalvexPlaybackBase playback(false);
  ASSERT_TRUE(playback.open_file(dir / "cut.hlvx").ok());
  ASSERT_TRUE(playback.next_frame().ok());
  const FrameReadStatus s = playback.next_frame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, FrameReadErrorKind::IOError);
  // rfind at position 0 checks that the message starts with this text, whatever follows it.
  EXPECT_EQ(s.error().message.rfind("failed to fill whole buffer", 0), 0u) << s.error().message;
  // After the failed read the reader is at the end, so the next call reports EndOfFile rather than
  // the same I/O error.
  EXPECT_EQ(next_kind(playback), FrameReadErrorKind::EndOfFile);

  // Cut inside the second record's header: a clean end after frame 1.
  std::vector<std::uint8_t> cut_header(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(second_record + 11));
  // Only 11 of the 26 header bytes remain; a partial header counts as the end of the file, not as
  // an error.
  testing::write_bytes(dir / "cut_header.hlvx", cut_header);
  ASSERT_TRUE(playback.open_file(dir / "cut_header.hlvx").ok());
  ASSERT_TRUE(playback.next_frame().ok());
  EXPECT_EQ(next_kind(playback), FrameReadErrorKind::EndOfFile);
}

TEST(Playback, DamagedRecordsAreReportedAndSkipped) {
  TempDir dir;
  std::vector<std::uint8_t> file = empty_recording();
  // Sixteen arbitrary bytes labelled as type 2 fail to parse as a message.
  append_record(file, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 2);  // not a message
  HalvexFrameWrapper point_group = testing::frame(5);
  point_group.header.message_type = MessageType::PointGroup;
  // A valid message of the wrong kind, PointGroup, under log type 1.
  append_record(file, testing::encode(point_group), 1);
  append_record(file, testing::encode(testing::frame(6)), 7);  // log header disagrees
  // A good frame comes last, to show that reading goes on after each damaged record.
  append_record(file, testing::encode(testing::frame(9)), 2);
  testing::write_bytes(dir / "damaged.hlvx", file);

  HalvexPlaybackBase playback(true);
  ASSERT_TRUE(playback.open_file(dir / "damaged.hlvx").ok());
  // Each damaged record fails with its own error kind, and the next call moves on to the following
  // record.
  FrameReadStatus s = playback.next_frame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, FrameReadErrorKind::ParseError);
  EXPECT_FALSE(s.error().message.empty());
  s = playback.next_frame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), (FrameReadError{FrameReadErrorKind::InvalidFrame,
                                       "Unexpected message type: PointGroup, expected HalvexFrame"}));
  s = playback.next_frame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            (FrameReadError{FrameReadErrorKind::InvalidFrame,
                            "Frame header message type (7) doesn't match frame content message type (HalvexFrame)"}));
  ASSERT_TRUE(playback.next_frame().ok());
  EXPECT_EQ(playback.current_frame().header.frame_index, 9u);
  // The index counts only frames read successfully, so it is 1 after three failures and one good
  // frame.
  EXPECT_EQ(playback.current_frame_index(), 1u);
}

// The frame buffer starts at 1 MiB; the first 3 MiB message makes it grow straight to 4 MiB in one
// step, and later large frames, even after a rewind, fit without further growth.
TEST(Playback, FrameBufferGrowsOnceByDoubling) {
  TempDir dir;
  const HalvexFrameWrapper big = testing::frame(1, 0, 0, 256, 256);  // 65536 points, about 3 MiB
  const std::size_t size = testing::encode(big).size();
  ASSERT_GT(size, 3 * files::kMiB);
  ASSERT_LT(size, 4 * files::kMiB);
  // The recorder is given a 4 MiB buffer, larger than the message.
  record(dir / "big.hlvx", {big, testing::frame(2), big}, 4 * files::kMiB);

  const std::string log = testing::stderr_of_child("debug", [&] {
    HalvexPlaybackBase playback(false);
    (void)playback.open_file(dir / "big.hlvx");
    const std::size_t capacity_before = playback.frame_buffer_capacity();
    while (playback.next_frame().ok()) {
    }
    (void)playback.rewind();
    while (playback.next_frame().ok()) {
    }
    const std::size_t capacity_after = playback.frame_buffer_capacity();
    std::fprintf(stderr, "capacity %zu %zu\n", capacity_before, capacity_after);
  });
  // Both capacities are printed inside the capture so the test can read them back from the log
  // text.
  EXPECT_NE(log.find("capacity 1048576 4194304\n"), std::string::npos) << log;
  const std::string line = "DEBUG halvex_playback_base] Growing frame buffer from 1048576 to 4194304 bytes\n";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // A search past the first growth line finds no second one, so the buffer grew exactly once
  // across both passes.
  EXPECT_EQ(log.find("Growing frame buffer", first + line.size()), std::string::npos) << log;

  // The file is read again outside the capture to confirm the large frame comes back unchanged.
  HalvexPlaybackBase playback(false);
  ASSERT_TRUE(playback.open_file(dir / "big.hlvx").ok());
  ASSERT_TRUE(playback.next_frame().ok());
  EXPECT_EQ(playback.current_frame(), big);
}

TEST(Playback, FilterPointsDropsInvalidPointsInOrder) {
  TempDir dir;
  // 32 × 720 = 23040 points, some of them made invalid by drop_center.
  const HalvexFrameWrapper f = testing::frame(1, 0, 0, 32, 720, /*drop_center=*/true);
  ASSERT_EQ(f.points.size(), 23040u);
  std::vector<PointDataWrapper> valid;
  std::copy_if(f.points.begin(), f.points.end(), std::back_inserter(valid), [](const auto& p) { return p.valid(); });
  ASSERT_LT(valid.size(), f.points.size());
  record(dir / "center.hlvx", {f}, 2 * files::kMiB);

  HalvexPlaybackBase filtering(true);
  ASSERT_TRUE(filtering.open_file(dir / "center.hlvx").ok());
  ASSERT_TRUE(filtering.next_frame().ok());
  // With filtering on, invalid points are removed and the rest keep their recorded order, matching
  // copy_if's output.
  EXPECT_EQ(filtering.current_frame().points, valid);

  HalvexPlaybackBase all(false);
  ASSERT_TRUE(all.open_file(dir / "center.hlvx").ok());
  ASSERT_TRUE(all.next_frame().ok());
  // Without filtering, all 23040 points come back, valid or not.
  EXPECT_EQ(all.current_frame().points.size(), 23040u);
}

// ---------------------------------------------------------------- paced reader

std::vector<std::uint32_t> indices_of(PacedReader& reader, int count) {
  // Collects frame indices from up to count calls and stops at the first error or at the empty
  // result that marks the end.
  std::vector<std::uint32_t> out;
  for (int i = 0; i < count; ++i) {
    auto next = reader.next({});
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !next->has_value()) break;
    out.push_back((*next)->header.frame_index);
  }
  return out;
}

TEST(PacedReader, EndsAtTheEndWithoutLoopback) {
  TempDir dir;
  record(dir / "three.hlvx", {testing::frame(1), testing::frame(2), testing::frame(3)});
  PacedReader reader(std::nullopt, false, true);
  ASSERT_TRUE(reader.open(dir / "three.hlvx").ok());
  EXPECT_EQ(indices_of(reader, 10), (std::vector<std::uint32_t>{1, 2, 3}));
  // Three frames were read, and the extra calls did not move the index past 3.
  EXPECT_EQ(reader.playback().current_frame_index(), 3u);
  auto again = reader.next({});
  ASSERT_TRUE(again.ok());
  // Once the reader has ended, further calls keep returning an empty result without an error.
  EXPECT_FALSE(again->has_value());
}

TEST(PacedReader, LoopbackRepeatsAndRestartsTheIndex) {
  TempDir dir;
  record(dir / "two.hlvx", {testing::frame(1), testing::frame(2)});
  PacedReader reader(std::nullopt, true, true);
  ASSERT_TRUE(reader.open(dir / "two.hlvx").ok());
  std::vector<std::uint32_t> seen;
  std::vector<std::uint64_t> index;
  for (int i = 0; i < 6; ++i) {
    auto next = reader.next({});
    ASSERT_TRUE(next.ok() && next->has_value());
    seen.push_back((*next)->header.frame_index);
    index.push_back(reader.playback().current_frame_index());
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 1, 2, 1, 2}));
  // Loopback rewinds on reaching the end, so the playback index starts again at 1 instead of
  // rising to 3.
  EXPECT_EQ(index, (std::vector<std::uint64_t>{1, 2, 1, 2, 1, 2}));
}

TEST(PacedReader, LoopbackOverAFileWithoutGoodFramesEnds) {
  TempDir dir;
  std::vector<std::uint8_t> file = empty_recording();
  testing::write_bytes(dir / "empty.hlvx", file);
  HalvexFrameWrapper point_group = testing::frame(5);
  point_group.header.message_type = MessageType::PointGroup;
  append_record(file, testing::encode(point_group), 1);
  testing::write_bytes(dir / "bad.hlvx", file);

  // Neither file has a readable frame, so with loopback on the reader must still return an empty
  // result instead of rewinding without end.
  for (const char* name : {"empty.hlvx", "bad.hlvx"}) {
    const std::string err = testing::stderr_of_child("off", [&] {
      PacedReader reader(std::nullopt, true, true);
      (void)reader.open(dir / name);
      auto next = reader.next({});
      // Prints 1 only when next succeeded and returned no frame.
      std::fprintf(stderr, "ended %d\n", next.ok() && !next->has_value());
    });
    EXPECT_NE(err.find("ended 1\n"), std::string::npos) << name << ": " << err;
  }
}

TEST(PacedReader, SkipsFramesOfTheWrongKindWithAWarning) {
  TempDir dir;
  HalvexFrameWrapper point_group = testing::frame(5);
  point_group.header.message_type = MessageType::PointGroup;
  record(dir / "mixed.hlvx", {testing::frame(1), point_group, testing::frame(3)});
  const std::string err = testing::stderr_of_child("off", [&] {
    PacedReader reader(std::nullopt, false, true);
    (void)reader.open(dir / "mixed.hlvx");
    for (auto i : indices_of(reader, 5)) std::fprintf(stderr, "frame %u\n", i);
  });
  // The skipped frame gives exactly one warning line, ahead of the printed indices because
  // indices_of reads all frames first, and frames 1 and 3 still come through.
  EXPECT_EQ(err,
            "Warning: Skipping invalid frame: Unexpected message type: PointGroup, expected HalvexFrame\n"
            "frame 1\n"
            "frame 3\n");
}

TEST(PacedReader, OtherErrorsCarryTheDebugText) {
  TempDir dir;
  std::vector<std::uint8_t> file = empty_recording();
  // The header states 1000 data bytes, but only 3 follow.
  append_record(file, {1, 2, 3}, 2, 1000);  // states more bytes than the file holds
  testing::write_bytes(dir / "cut.hlvx", file);
  PacedReader reader(std::nullopt, false, true);
  ASSERT_TRUE(reader.open(dir / "cut.hlvx").ok());
  auto next = reader.next({});
  ASSERT_FALSE(next.ok());
  // This I/O error is returned to the caller as "Error: " followed by its debug text, instead of
  // being skipped like an invalid frame.
  EXPECT_EQ(next.error().message().rfind("Error: IOError(\"failed to fill whole buffer", 0), 0u)
      << next.error().message();

  PacedReader closed(std::nullopt, true, true);
  auto nothing = closed.next({});
  ASSERT_FALSE(nothing.ok());
  // A reader with no open file fails on its first call, even with loopback on.
  EXPECT_EQ(nothing.error().message(), "Error: IOError(\"No file is open\")");
}

TEST(PacedReader, RateTwoHalvesTheRecordedIntervals) {
  TempDir dir;
  std::vector<HalvexFrameWrapper> frames;
  // The recorded frames are 100 ms apart: nanoseconds 0, 100'000'000, 200'000'000 and so on, all
  // within the same second.
  for (int i = 0; i < 5; ++i) frames.push_back(testing::frame(i, 1000, i * 100'000'000));
  record(dir / "paced.hlvx", frames);

  // Rate 2.0 plays twice as fast, so each 100 ms interval becomes a 50 ms wait.
  PacedReader reader(2.0, false, true);
  ASSERT_TRUE(reader.open(dir / "paced.hlvx").ok());
  std::vector<std::chrono::nanoseconds> waits;
  const PacedReader::Sleeper sleeper = [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    std::this_thread::sleep_for(d);
  };
  std::vector<std::chrono::steady_clock::time_point> returned;
  for (int i = 0; i < 5; ++i) {
    auto next = reader.next(sleeper);
    ASSERT_TRUE(next.ok() && next->has_value());
    returned.push_back(std::chrono::steady_clock::now());
  }
  // Each wait is measured with the frame returned last: none before the
  // second frame, then one recorded interval / rate before each further one.
  ASSERT_EQ(waits.size(), 3u);
  // Each wait is positive and at most 50 ms, the recorded interval divided by the rate.
  for (auto w : waits) {
    EXPECT_GT(w, std::chrono::nanoseconds::zero());
    EXPECT_LE(w, std::chrono::milliseconds(50));
  }
  for (std::size_t i = 2; i < returned.size(); ++i) {
    // Counting from the second frame, frame i comes at least 50 × (i − 1) ms later, less 0.5 ms
    // for timer slack.
    EXPECT_GE(returned[i] - returned[1], std::chrono::milliseconds(50 * (i - 1)) - std::chrono::microseconds(500));
  }
  // Four 50 ms gaps take far less than a second, which bounds the total time.
  EXPECT_LT(returned.back() - returned.front(), std::chrono::seconds(1));

  // Without a rate nothing waits.
  PacedReader fast(std::nullopt, false, true);
  ASSERT_TRUE(fast.open(dir / "paced.hlvx").ok());
  int calls = 0;
  while (true) {
    auto next = fast.next([&](std::chrono::nanoseconds) { ++calls; });
    if (!next.ok() || !next->has_value()) break;
  }
  // With no rate the sleeper is never called, even though frames keep coming until the end.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace halvex::recording
