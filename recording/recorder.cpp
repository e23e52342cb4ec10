// The recorder: per-file splitting, total limits, one record per frame.
#include "recording/recorder.h"

#include "core/quoted.h"
#include "files/output_path.h"
#include "frame/limits.h"
#include "log/log.h"
#include "recording/format.h"

namespace halvex::recording {

namespace {

constexpr std::string_view kLogTarget = "halvex_recorder";

// Truncates toward zero, so 2.9 seconds count as 2 and a duration limit of 3 trips only once 3
// full seconds have passed; steady_clock keeps wall-clock changes out of the measurement.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

// Returns "unknown" for a value outside the three enumerators, such as one produced by a cast.
std::string_view to_string(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::FrameLimit:
      return "frame limit reached";
    case StopReason::DurationLimit:
      return "duration limit reached";
    case StopReason::SizeLimit:
      return "file size limit reached";
  }
  return "unknown";
}

// Relies on member order in the header: config_ is set before encoding_buffer_ reads buffer_size,
// and recording_start_ before file_start_ copies it. No file is opened here; create does that.
HalvexRecorder::HalvexRecorder(RecorderConfig config)
    : config_(std::move(config)),
      encoding_buffer_(config_.buffer_size, 0),
      recording_start_(std::chrono::steady_clock::now()),
      file_start_(recording_start_),
      start_time_(files::local_time_now()) {}

// The only way to build a recorder, so every instance has passed validate and has its first file
// open before any frame arrives.
Result<HalvexRecorder> HalvexRecorder::create(RecorderConfig config) {
  if (Status s = config.validate(); !s.ok()) return std::move(s).error();
  HalvexRecorder recorder(std::move(config));
  if (Status s = recorder.start_new_file(); !s.ok()) return std::move(s).error();
  return recorder;
}

// Close errors are dropped because a destructor cannot report them; finalize returns them.
HalvexRecorder::~HalvexRecorder() {
  if (writer_) (void)writer_->close();
}

// The old writer is moved out and writer_ emptied before closing, and the counters are reset only
// once the new writer is in place, so on any failure writer_ stays empty and the counters still
// describe the previous file.
Status HalvexRecorder::start_new_file() {
  if (writer_) {
    files::BufferedFileWriter old = std::move(*writer_);
    writer_.reset();
    if (Status s = old.close(); !s.ok()) return s;
    HLOG_DEBUG(kLogTarget, "Closed file: {} ({} frames, {} MB)", halvex::quoted(current_file_path_), frames_in_file_,
               file_bytes_ / files::kMiB);
  }

  // File numbers appear in the name only when splitting can happen; file_count_ is read before it
  // is incremented, so the first file gets index 0 and the second index 1.
  const std::optional<std::uint32_t> split_index =
      config_.has_per_file_limit() ? std::optional<std::uint32_t>(file_count_) : std::nullopt;
  Result<std::filesystem::path> path =
      files::generate_output_path(config_.output_path, split_index, config_.timestamp_filename, start_time_);
  if (!path.ok()) return std::move(path).error();
  current_file_path_ = std::move(path).value();

  HLOG_INFO(kLogTarget, "Starting new file: {}", halvex::quoted(current_file_path_));
  Result<files::BufferedFileWriter> created = files::BufferedFileWriter::create_new(current_file_path_);
  if (!created.ok()) return std::move(created).error();
  files::BufferedFileWriter writer = std::move(created).value();

  Result<DataLogHeader> header = DataLogHeader::now();
  if (!header.ok()) return std::move(header).error();
  const auto prefix_bytes = DataLogPrefix{}.encode();
  const auto header_bytes = header->encode();
  // Both stay in the write buffer until the first frame or the close.
  if (Status s = writer.write(prefix_bytes); !s.ok()) return s;
  if (Status s = writer.write(header_bytes); !s.ok()) return s;

  writer_.emplace(std::move(writer));
  // Counts the prefix and header as kDataStart bytes, so size limits include them and the rollback
  // offset used by record_frame starts after them.
  file_bytes_ = kDataStart;
  total_bytes_ += kDataStart;
  frames_in_file_ = 0;
  file_start_ = std::chrono::steady_clock::now();
  ++file_count_;
  return success();
}

// Checks frames, then duration, then size, and reports the first one reached.
std::optional<StopReason> HalvexRecorder::total_limit_reached() const {
  if (config_.max_total_frames && total_frames_ >= *config_.max_total_frames) return StopReason::FrameLimit;
  if (config_.max_total_duration && whole_seconds_since(recording_start_) >= *config_.max_total_duration) {
    return StopReason::DurationLimit;
  }
  if (config_.max_total_size && total_bytes_ >= *config_.max_total_size) return StopReason::SizeLimit;
  return std::nullopt;
}

std::optional<StopReason> HalvexRecorder::file_limit_reached() const {
  if (config_.frames_per_file && frames_in_file_ >= *config_.frames_per_file) return StopReason::FrameLimit;
  if (config_.duration_per_file && whole_seconds_since(file_start_) >= *config_.duration_per_file) {
    return StopReason::DurationLimit;
  }
  if (config_.size_per_file && file_bytes_ >= *config_.size_per_file) return StopReason::SizeLimit;
  return std::nullopt;
}

// Stop is returned before writing when a total limit is already reached, and after writing when
// this frame reaches one; only in the second case is the frame in the file.
Result<RecordStatus> HalvexRecorder::record_frame(const HalvexFrameWrapper& frame) {
  // Playback refuses such a frame, so it is never written.
  if (frame.points.size() > kMaxFramePoints) {
    return Error::format("Frame holds {} points, more than the {} a frame may hold", frame.points.size(),
                         kMaxFramePoints);
  }
  if (const auto reason = total_limit_reached()) {
    HLOG_INFO(kLogTarget, "Total limit reached: {}", to_string(*reason));
    return RecordStatus::stop(*reason);
  }

  // The split happens before writing, so the frame that meets a per-file limit becomes the first
  // record of the new file.
  std::optional<StopReason> split_reason = file_limit_reached();
  if (split_reason) {
    HLOG_DEBUG(kLogTarget, "Splitting file due to: {}", to_string(*split_reason));
    if (Status s = start_new_file(); !s.ok()) return std::move(s).error();
  }

  Result<std::size_t> encoded = frame.serialize_to_buffer(encoding_buffer_);
  if (!encoded.ok()) return std::move(encoded).error();
  const std::size_t n = *encoded;  // at most buffer_size, i.e. 64 MiB
  // frame_log_index_ is not reset on a split, so record indices continue across files.
  const FrameLogHeader log_header =
      FrameLogHeader::for_frame(frame.header, frame_log_index_, static_cast<std::uint32_t>(n));

  if (!writer_) {
    HLOG_ERROR(kLogTarget, "Cannot record frame {}: no active file writer", frame.header.frame_index);
    return Error(fmt::format("Cannot record frame {}: no active file writer", frame.header.frame_index));
  }
  const auto header_bytes = log_header.encode();
  Status written = writer_->write(header_bytes);
  if (written.ok()) written = writer_->write(std::span<const std::uint8_t>(encoding_buffer_.data(), n));
  if (written.ok()) written = writer_->flush();
  if (!written.ok()) {
    // Cut the partial record off so the file ends after the last whole frame.
    writer_->roll_back_to(file_bytes_);
    return std::move(written).error();
  }

  file_bytes_ += kFrameLogHeaderSize + n;
  total_bytes_ += kFrameLogHeaderSize + n;
  ++frame_log_index_;
  ++frames_in_file_;
  ++total_frames_;

  // With max_total_frames of 10, the tenth frame is written, total_frames_ becomes 10 and Stop is
  // returned for it.
  if (const auto reason = total_limit_reached()) {
    HLOG_INFO(kLogTarget, "Total limit reached: {}", to_string(*reason));
    return RecordStatus::stop(*reason);
  }
  return split_reason ? RecordStatus::split(*split_reason) : RecordStatus::ok();
}

// Callable only on an rvalue, so the caller gives up the recorder; the logged size is whole MiB,
// so 3.9 MiB prints as 3.
Status HalvexRecorder::finalize() && {
  if (writer_) {
    files::BufferedFileWriter writer = std::move(*writer_);
    writer_.reset();
    if (Status s = writer.close(); !s.ok()) return s;
    HLOG_INFO(kLogTarget, "Final file: {} ({} frames, {} MB)", halvex::quoted(current_file_path_), frames_in_file_,
              file_bytes_ / files::kMiB);
  }
  HLOG_INFO(kLogTarget, "Recording complete: {} total frames in {} files", total_frames_, file_count_);
  return success();
}

}  // namespace halvex::recording
