// Reading recording files frame by frame.
#include "recording/playback.h"

#include <algorithm>

#include "frame/limits.h"
#include "log/log.h"

namespace halvex::recording {

namespace {

constexpr std::string_view kLogTarget = "halvex_playback_base";

// The reader's text for a record that ends before its stated length.
constexpr std::string_view kUnexpectedEof = "failed to fill whole buffer";

std::string_view kind_name(FrameReadErrorKind kind) {
  switch (kind) {
    case FrameReadErrorKind::EndOfFile:
      return "EndOfFile";
    case FrameReadErrorKind::InvalidFrame:
      return "InvalidFrame";
    case FrameReadErrorKind::IOError:
      return "IOError";
    case FrameReadErrorKind::DeserializeError:
      return "DeserializeError";
    case FrameReadErrorKind::ParseError:
      return "ParseError";
  }
  return "Unknown";
}

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::Unknown:
      return "Unknown";
    case MessageType::PointGroup:
      return "PointGroup";
    case MessageType::HalvexFrame:
      return "HalvexFrame";
    case MessageType::Heartbeat:
      return "Heartbeat";
  }
  return "Unknown";
}

// Reads exactly `out.size()` bytes; a short read is the EOF error.
Status read_exact(files::BufferedFileReader& reader, std::span<std::uint8_t> out) {
  Result<std::size_t> got = reader.read_up_to(out);
  if (!got.ok()) return std::move(got).error();
  if (*got != out.size()) return Error(std::string(kUnexpectedEof));
  return success();
}

}  // namespace

std::string FrameReadError::debug_text() const {
  if (kind == FrameReadErrorKind::EndOfFile) {
    return "EndOfFile";
  }
  std::string out(kind_name(kind));
  out += "(\"";
  // Quotes and backslashes are escaped so the text reads back unambiguously.
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += "\")";
  return out;
}

Status HalvexPlaybackBase::open_file(const std::filesystem::path& path) {
  Result<OpenedRecording> opened = open_recording(path);
  if (!opened.ok()) return std::move(opened).error();
  attach(std::move(opened).value());
  return success();
}

Result<OpenedRecording> HalvexPlaybackBase::open_recording(const std::filesystem::path& path) {
  Result<files::BufferedFileReader> opened = files::BufferedFileReader::open(path);
  if (!opened.ok()) return std::move(opened).error();
  files::BufferedFileReader reader = std::move(opened).value();

  std::array<std::uint8_t, kDataLogPrefixSize> prefix_bytes{};
  if (Status s = read_exact(reader, prefix_bytes); !s.ok()) return std::move(s).error();
  const DataLogPrefix prefix = DataLogPrefix::decode(prefix_bytes);
  if (!prefix.has_valid_magic()) {
    return Error("Invalid file signature, not a valid Halvex data log.");
  }
  HLOG_INFO(kLogTarget, "Found valid Halvex data log file: {}",
            fmt::format("DataLogPrefix {{ magic: {}, file_header_size: {} }}",
                        std::string_view(reinterpret_cast<const char*>(prefix.magic.data()), prefix.magic.size()),
                        prefix.file_header_size));

  // The header is always 28 bytes, whatever the prefix says.
  std::array<std::uint8_t, kDataLogHeaderSize> header_bytes{};
  if (Status s = read_exact(reader, header_bytes); !s.ok()) return std::move(s).error();
  const DataLogHeader header = DataLogHeader::decode(header_bytes);
  HLOG_INFO(kLogTarget, "Log created at: {}.{:09}", header.created_seconds, header.created_nanoseconds);
  HLOG_INFO(kLogTarget, "Logged using API version: {}", unpack_version(header.api_version).to_string());

  return OpenedRecording{std::move(reader), prefix, header};
}

void HalvexPlaybackBase::attach(OpenedRecording opened) {
  prefix_ = opened.prefix;
  file_header_ = opened.header;
  data_start_ = kDataStart;
  frames_read_ = 0;
  reader_.emplace(std::move(opened.reader));
}

FrameReadStatus HalvexPlaybackBase::next_frame() {
  if (!reader_) {
    return {FrameReadErrorKind::IOError, "No file is open"};
  }
  Result<std::size_t> got = reader_->read_up_to(buffer_.header_bytes);
  if (!got.ok()) {
    return {FrameReadErrorKind::IOError, got.error().message()};
  }
  if (*got != buffer_.header_bytes.size()) {
    // A clean end, or a header cut short by an interrupted writer.
    return FrameReadError{FrameReadErrorKind::EndOfFile, {}};
  }
  const FrameLogHeader log_header = FrameLogHeader::decode(buffer_.header_bytes);
  buffer_.current_frame_header = log_header;

  if (FrameReadStatus s = read_message(log_header.data_size); !s.ok()) return s;

  const std::span<const std::uint8_t> message(buffer_.frame_bytes.data(), log_header.data_size);
  if (Status s = buffer_.current_frame.update_from_buffer(message); !s.ok()) {
    return {FrameReadErrorKind::ParseError, s.error().message()};
  }
  if (filter_points_) {
    std::erase_if(buffer_.current_frame.points, [](const PointDataWrapper& p) { return !p.valid(); });
  }
  const MessageType content_type = buffer_.current_frame.header.message_type;
  if (content_type != MessageType::HalvexFrame) {
    return {FrameReadErrorKind::InvalidFrame,
            fmt::format("Unexpected message type: {}, expected HalvexFrame", message_type_name(content_type))};
  }
  if (log_header.message_type != static_cast<std::uint16_t>(MessageType::HalvexFrame)) {
    return {FrameReadErrorKind::InvalidFrame,
            fmt::format("Frame header message type ({}) doesn't match frame content message type (HalvexFrame)",
                        log_header.message_type)};
  }
  ++frames_read_;
  return {};
}

// Reads the `data_size` message bytes of the current record into the frame
// buffer. The stated size comes from the file, so the buffer only grows for
// bytes the file actually holds.
FrameReadStatus HalvexPlaybackBase::read_message(std::uint32_t data_size) {
  // Whatever the input, a record longer than the largest frame is refused
  // before a byte of it is read: a pipe or a sparse file would otherwise
  // make the buffer grow to the stated size.
  if (data_size > kMaxFrameMessageBytes) {
    if (reader_->has_size()) {
      // Past the record, so the next call reads the one after it.
      const Result<std::uint64_t> remaining = reader_->bytes_remaining();
      if (remaining.ok()) (void)reader_->seek(reader_->position() + std::min<std::uint64_t>(data_size, *remaining));
    }
    return {FrameReadErrorKind::IOError,
            fmt::format("Frame record declares {} bytes, more than the {} a frame may take", data_size,
                        kMaxFrameMessageBytes)};
  }
  if (reader_->has_size()) {
    Result<std::uint64_t> remaining = reader_->bytes_remaining();
    if (!remaining.ok()) {
      return {FrameReadErrorKind::IOError, remaining.error().message()};
    }
    if (data_size > *remaining) {
      // Skip what is there so the next call sees the end of the file.
      (void)reader_->seek(reader_->position() + *remaining);
      return {FrameReadErrorKind::IOError,
              fmt::format("{}: the frame record needs {} bytes but only {} remain in the file", kUnexpectedEof,
                          data_size, *remaining)};
    }
    if (FrameReadStatus s = grow_frame_buffer(data_size); !s.ok()) return s;
    if (Status s = read_exact(*reader_, std::span(buffer_.frame_bytes.data(), data_size)); !s.ok()) {
      return {FrameReadErrorKind::IOError, s.error().message()};
    }
    return {};
  }
  // A pipe or device has no size: grow as the bytes arrive.
  std::size_t filled = 0;
  while (filled < data_size) {
    const std::size_t target = std::min<std::size_t>(data_size, std::max(buffer_.frame_bytes.size(), filled * 2));
    if (FrameReadStatus s = grow_frame_buffer(target); !s.ok()) return s;
    Result<std::size_t> got = reader_->read_up_to(std::span(buffer_.frame_bytes.data() + filled, target - filled));
    if (!got.ok()) return {FrameReadErrorKind::IOError, got.error().message()};
    filled += *got;
    if (filled < target) return {FrameReadErrorKind::IOError, std::string(kUnexpectedEof)};
  }
  return {};
}

FrameReadStatus HalvexPlaybackBase::grow_frame_buffer(std::size_t needed) {
  const std::size_t current = buffer_.frame_bytes.size();
  if (current >= needed) return {};
  std::size_t grown = std::max<std::size_t>(current, 1);
  while (grown < needed) grown *= 2;
  HLOG_DEBUG(kLogTarget, "Growing frame buffer from {} to {} bytes", current, grown);
  try {
    buffer_.frame_bytes.resize(grown, 0);
  } catch (const std::bad_alloc&) {
    return {FrameReadErrorKind::IOError, fmt::format("Cannot allocate a frame buffer of {} bytes", grown)};
  }
  return {};
}

Status HalvexPlaybackBase::rewind() {
  if (!reader_) {
    return Error("No file is open");
  }
  if (Status s = reader_->seek(data_start_); !s.ok()) return s;
  frames_read_ = 0;
  return success();
}

}  // namespace halvex::recording
