// The recording file format, byte for byte, as the recorder writes it and
// the playback reads it.
#include "recording/format.h"

#include <gtest/gtest.h>

#include "recording/playback.h"
#include "recording/recorder.h"
#include "tests/recording/support.h"

namespace halvex::recording {
namespace {

using testing::recorder_config;
using testing::TempDir;

TEST(RecordingFormat, PackedVersions) {
  EXPECT_EQ(pack_version(API_VERSION), 0x00070152u);
  EXPECT_EQ(pack_version(PROTO_VERSION), 0x00020251u);
  EXPECT_EQ(unpack_version(0x00070152u), API_VERSION);
  EXPECT_EQ(unpack_version(0x00020251u).to_string(), "0.2.2");
  // Kind above 4 reads as Unknown; bit 7 set means no suffix.
  const HalvexVersionWrapper odd = unpack_version(0x01020397u);
  EXPECT_EQ(odd.kind, VersionKind::Unknown);
  EXPECT_EQ(odd.suffix, VersionSuffix::None);
  EXPECT_EQ(odd.to_string(), "1.2.3");
  EXPECT_EQ(unpack_version(0x01020364u).suffix, VersionSuffix::Deprecated);
  EXPECT_EQ(unpack_version(0x01020364u).kind, VersionKind::Hdl);
}

// Each field is written least significant byte first, in declaration order: 8 bytes of seconds, 4
// of nanoseconds, 4 of message version, 4 of log index, 4 of data size and 2 of message type, 26
// bytes in all.
TEST(RecordingFormat, HeadersEncodeLittleEndianAndRoundTrip) {
  FrameLogHeader h;
  h.timestamp_seconds = 0x0102030405060708;
  // As a 32-bit two's-complement value, -2 encodes as FE FF FF FF, so the expected bytes show that
  // a negative nanosecond count is written as is.
  h.timestamp_nanoseconds = -2;
  h.message_version = 0x00020251;
  h.frame_index_log = 7;
  h.data_size = 0x11223344;
  h.message_type = 2;
  const auto bytes = h.encode();
  const std::array<std::uint8_t, 26> expected{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFE,
                                              0xFF, 0xFF, 0xFF, 0x51, 0x02, 0x02, 0x00, 0x07, 0x00,
                                              0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x02, 0x00};
  EXPECT_EQ(bytes, expected);
  // Decoding the encoded bytes must give back an equal header, so encode and decode agree on every
  // field.
  EXPECT_EQ(FrameLogHeader::decode(bytes), h);

  DataLogHeader d;
  d.created_seconds = -1;
  d.created_nanoseconds = 999999999;
  d.api_version = 0x00070152;
  // Distinct bytes 01 to 08 in total_frames expose any swapped byte in the 64-bit field on the
  // round trip.
  d.total_frames = 0x0807060504030201;
  EXPECT_EQ(DataLogHeader::decode(d.encode()), d);
  EXPECT_EQ(DataLogPrefix::decode(DataLogPrefix{}.encode()), DataLogPrefix{});
}

// An empty recording is the 8-byte prefix plus the 28-byte header, 8 + 28 = 36, with no frame
// records after it.
TEST(RecordingFormat, EmptyRecordingIs36BytesWithPrefixAndHeader) {
  TempDir dir;
  auto recorder = HalvexRecorder::create(recorder_config(dir / "empty.hlvx"));
  ASSERT_TRUE(recorder.ok()) << recorder.error().message();
  // The time is taken before finalize so the creation time in the header can be compared with it,
  // allowing 2 seconds either way.
  const std::int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(std::move(*recorder).finalize().ok());

  const auto bytes = testing::read_bytes(dir / "empty.hlvx");
  ASSERT_EQ(bytes.size(), 36u);
  // The prefix is the four signature bytes followed by 28 (0x1C) as a little-endian 32-bit header
  // size.
  const std::vector<std::uint8_t> prefix{0x48, 0x4C, 0x56, 0x58, 0x1C, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8), prefix);
  // api_version, frame_header_size, total_frames
  const std::vector<std::uint8_t> tail{0x52, 0x01, 0x07, 0x00, 0x1A, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  // Bytes 8 to 19 hold the creation seconds and nanoseconds, which change with every run, so only
  // bytes 20 to 35 are compared exactly; they show a frame header size of 26 and a total_frames of
  // zero.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.end()), tail);

  const auto header = DataLogHeader::decode(std::span<const std::uint8_t, 28>(bytes.data() + 8, 28));
  EXPECT_LE(std::abs(header.created_seconds - before), 2);
  EXPECT_GE(header.created_nanoseconds, 0);
  EXPECT_LT(header.created_nanoseconds, 1'000'000'000);
}

// The file grows by 26 header bytes plus the encoded message for each frame, starting from the
// 36-byte empty layout.
TEST(RecordingFormat, EachFrameAddsItsHeaderAndMessage) {
  TempDir dir;
  const auto path = dir / "grow.bin";
  auto recorder = HalvexRecorder::create(recorder_config(path));
  ASSERT_TRUE(recorder.ok());
  std::size_t expected_size = 36;
  std::vector<std::vector<std::uint8_t>> messages;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const HalvexFrameWrapper f = testing::frame(i + 10, 100 + i, 500, 2 + i, 3);
    messages.push_back(testing::encode(f));
    ASSERT_TRUE(recorder->record_frame(f).ok());
    expected_size += 26 + messages.back().size();
    // Every frame is pushed to the file at once.
    EXPECT_EQ(std::filesystem::file_size(path), expected_size);
  }
  ASSERT_TRUE(std::move(*recorder).finalize().ok());

  const auto bytes = testing::read_bytes(path);
  ASSERT_EQ(bytes.size(), expected_size);
  std::size_t offset = 36;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // frame_index_log counts records from 0 in write order, apart from the frame's own index,
    // which was given as i + 10.
    const auto h = FrameLogHeader::decode(std::span<const std::uint8_t, 26>(bytes.data() + offset, 26));
    EXPECT_EQ(h.timestamp_seconds, 100 + i);
    EXPECT_EQ(h.timestamp_nanoseconds, 500);
    EXPECT_EQ(h.message_version, 0x00020251u);
    EXPECT_EQ(h.frame_index_log, i);
    EXPECT_EQ(h.data_size, messages[i].size());
    EXPECT_EQ(h.message_type, 2);
    offset += 26;
    // Each message follows its header directly, so the offset moves on by 26 and then by the
    // message size.
    EXPECT_TRUE(std::equal(messages[i].begin(), messages[i].end(), bytes.begin() + offset));
    offset += messages[i].size();
  }
}

// The prefix claims 40 header bytes and the header claims 99-byte frame headers, yet the record
// sits right after the 28 header bytes; reading the frame correctly shows playback uses the fixed
// sizes instead.
TEST(RecordingFormat, FileHeaderSizeInPrefixIsIgnored) {
  TempDir dir;
  const HalvexFrameWrapper f = testing::frame(3, 9, 1);
  const auto message = testing::encode(f);
  FrameLogHeader h = FrameLogHeader::for_frame(f.header, 0, static_cast<std::uint32_t>(message.size()));

  DataLogPrefix prefix;
  prefix.file_header_size = 40;
  DataLogHeader header;
  header.frame_header_size = 99;  // not used on reading either
  const auto prefix_bytes = prefix.encode();
  const auto header_bytes = header.encode();
  const auto record_bytes = h.encode();
  std::vector<std::uint8_t> bytes(prefix_bytes.begin(), prefix_bytes.end());
  bytes.insert(bytes.end(), header_bytes.begin(), header_bytes.end());
  bytes.insert(bytes.end(), record_bytes.begin(), record_bytes.end());
  bytes.insert(bytes.end(), message.begin(), message.end());
  testing::write_bytes(dir / "odd.hlvx", bytes);

  HalvexPlaybackBase playback(false);
  ASSERT_TRUE(playback.open_file(dir / "odd.hlvx").ok());
  // The stated value is still reported through prefix(), even though it did not steer the read.
  EXPECT_EQ(playback.prefix().file_header_size, 40u);
  ASSERT_TRUE(playback.next_frame().ok());
  EXPECT_EQ(playback.current_frame(), f);
  // One record followed by the end of the data yields EndOfFile on the next read.
  EXPECT_EQ(playback.next_frame().error().kind, FrameReadErrorKind::EndOfFile);
}

}  // namespace
}  // namespace halvex::recording
