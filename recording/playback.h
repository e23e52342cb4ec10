// HalvexPlaybackBase: reads one recording file frame by frame.
//
// The reader checks the file's prefix, decodes each frame record into the
// current frame, optionally drops invalid points, and can rewind to the first
// frame. It does no pacing; see paced_reader.h for that.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "files/file_io.h"
#include "frame/wrappers.h"
#include "recording/format.h"

namespace halvex::recording {

enum class FrameReadErrorKind : std::uint8_t {
  EndOfFile = 0,
  InvalidFrame = 1,
  IOError = 2,
  DeserializeError = 3,
  ParseError = 4,
};

struct FrameReadError {
  FrameReadErrorKind kind = FrameReadErrorKind::EndOfFile;
  std::string message;  // empty for EndOfFile

  // EndOfFile, or the kind followed by the message in parentheses and
  // quotes: IOError("No file is open").
  std::string debug_text() const;
  bool operator==(const FrameReadError&) const = default;
};

// Outcome of one read: success or a FrameReadError.
class [[nodiscard]] FrameReadStatus {
 public:
  FrameReadStatus() = default;
  FrameReadStatus(FrameReadError error) : error_(std::move(error)) {}  // NOLINT(implicit)
  FrameReadStatus(FrameReadErrorKind kind, std::string message) : error_(FrameReadError{kind, std::move(message)}) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const FrameReadError& error() const { return *error_; }

 private:
  std::optional<FrameReadError> error_;
};

inline constexpr std::size_t kInitialFrameBufferSize = 1024 * 1024;

struct FrameReadBuffer {
  std::array<std::uint8_t, kFrameLogHeaderSize> header_bytes{};
  // Reused for every frame; grows by doubling, never shrinks.
  std::vector<std::uint8_t> frame_bytes = std::vector<std::uint8_t>(kInitialFrameBufferSize);
  HalvexFrameWrapper current_frame;
  FrameLogHeader current_frame_header;
};

// A recording file opened and its prefix and header read, not yet handed to
// a playback: opening touches no playback, so it may run on any thread.
struct OpenedRecording {
  files::BufferedFileReader reader;
  DataLogPrefix prefix;
  DataLogHeader header;
};

class HalvexPlaybackBase {
 public:
  explicit HalvexPlaybackBase(bool filter_points) : filter_points_(filter_points) {}

  // Opens `path` and checks its prefix.
  static Result<OpenedRecording> open_recording(const std::filesystem::path& path);
  // The opened file replaces the open one and is read from its first frame.
  void attach(OpenedRecording opened);
  // Both of the above: on failure the open file stays as it was.
  Status open_file(const std::filesystem::path& path);

  // Reads the next frame record into the current frame. After a failure the
  // next call reads the following record; the file stays open.
  FrameReadStatus next_frame();

  // Back to the first frame; "No file is open" without a file.
  Status rewind();

  const HalvexFrameWrapper& current_frame() const noexcept { return buffer_.current_frame; }
  const FrameLogHeader& current_frame_header() const noexcept { return buffer_.current_frame_header; }
  // Frames read since the file was opened or rewound.
  std::uint64_t current_frame_index() const noexcept { return frames_read_; }
  // Time of the current frame's record header, in nanoseconds.
  std::int64_t current_frame_timestamp_ns() const noexcept { return buffer_.current_frame_header.timestamp_ns(); }
  bool is_open() const noexcept { return reader_.has_value(); }
  bool filter_points() const noexcept { return filter_points_; }

  const DataLogPrefix& prefix() const noexcept { return prefix_; }
  const DataLogHeader& file_header() const noexcept { return file_header_; }
  std::size_t frame_buffer_capacity() const noexcept { return buffer_.frame_bytes.size(); }

 private:
  FrameReadStatus read_message(std::uint32_t data_size);
  FrameReadStatus grow_frame_buffer(std::size_t needed);

  FrameReadBuffer buffer_;
  std::optional<files::BufferedFileReader> reader_;
  std::uint64_t data_start_ = kDataStart;
  std::uint64_t frames_read_ = 0;
  DataLogPrefix prefix_;
  DataLogHeader file_header_;
  bool filter_points_;
};

}  // namespace halvex::recording
