// HalvexRecorder: writes frames into recording files, moving on to a new file
// when a per-file limit is reached and reporting when a limit on the whole
// recording is reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "files/file_io.h"
#include "frame/wrappers.h"
#include "recording/recorder_config.h"

namespace halvex::recording {

enum class StopReason : std::uint8_t { FrameLimit, DurationLimit, SizeLimit };

// "frame limit reached", "duration limit reached", "file size limit reached".
std::string_view to_string(StopReason reason) noexcept;

// Result of recording one frame.
struct RecordStatus {
  enum class Kind : std::uint8_t {
    Ok,     // recorded
    Split,  // recorded as the first frame of a new file
    Stop,   // a limit on the whole recording is reached
  };
  Kind kind = Kind::Ok;
  StopReason reason = StopReason::FrameLimit;  // meaningful for Split and Stop

  static RecordStatus ok() noexcept { return {}; }
  static RecordStatus split(StopReason r) noexcept { return {Kind::Split, r}; }
  static RecordStatus stop(StopReason r) noexcept { return {Kind::Stop, r}; }
  bool operator==(const RecordStatus&) const = default;
};

class HalvexRecorder {
 public:
  // Validates `config` and opens the first file.
  static Result<HalvexRecorder> create(RecorderConfig config);

  HalvexRecorder(HalvexRecorder&&) noexcept = default;
  HalvexRecorder& operator=(HalvexRecorder&&) noexcept = default;
  HalvexRecorder(const HalvexRecorder&) = delete;
  HalvexRecorder& operator=(const HalvexRecorder&) = delete;
  // An unfinalized recorder flushes and closes its file, ignoring errors.
  ~HalvexRecorder();

  // Records `frame`, switching files first when a per-file limit is reached.
  // A frame that fails to encode or write is not counted, and a partly
  // written record is cut off again, so the file stays readable.
  Result<RecordStatus> record_frame(const HalvexFrameWrapper& frame);

  // Flushes and closes the current file; the recorder is spent afterwards.
  Status finalize() &&;

  std::uint32_t total_frames() const noexcept { return total_frames_; }
  std::uint32_t file_count() const noexcept { return file_count_; }
  const std::filesystem::path& current_file_path() const noexcept { return current_file_path_; }
  const RecorderConfig& config() const noexcept { return config_; }

 private:
  explicit HalvexRecorder(RecorderConfig config);

  Status start_new_file();
  std::optional<StopReason> total_limit_reached() const;
  std::optional<StopReason> file_limit_reached() const;

  RecorderConfig config_;
  std::vector<std::uint8_t> encoding_buffer_;
  std::filesystem::path current_file_path_;
  std::optional<files::BufferedFileWriter> writer_;
  std::chrono::steady_clock::time_point recording_start_;
  std::chrono::steady_clock::time_point file_start_;
  std::tm start_time_{};
  std::uint64_t file_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint32_t frame_log_index_ = 0;
  std::uint32_t frames_in_file_ = 0;
  std::uint32_t total_frames_ = 0;
  std::uint32_t file_count_ = 0;
};

}  // namespace halvex::recording
