// File splitting and total limits of a capture.
#include "capture/capture_writer.h"

#include "core/quoted.h"
#include "files/output_path.h"
#include "log/log.h"

namespace halvex::capture {

namespace {
constexpr std::string_view kLogTarget = "halvex_capture::writer";

// Truncates toward zero. For example, 2.9 s counts as 2, so a 3-second limit is reached only once
// 3.0 s have passed.
std::uint64_t whole_seconds(CaptureWriter::Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
}  // namespace

std::string_view to_string(CaptureLimit limit) noexcept {
  switch (limit) {
    case CaptureLimit::Duration:
      return "duration limit reached";
    case CaptureLimit::Size:
      return "size limit reached";
    case CaptureLimit::Datagrams:
      return "datagram limit reached";
  }
  return "unknown";
}

// Limits are measured on the steady clock from capture_start_. The local wall time start_time_
// goes into every file name, so the files of one capture share it and differ by split index.
CaptureWriter::CaptureWriter(CaptureConfig config, std::shared_ptr<CaptureCounters> counters)
    : config_(std::move(config)),
      counters_(std::move(counters)),
      capture_start_(Clock::now()),
      file_start_(capture_start_),
      start_time_(files::local_time_now()) {}

Result<CaptureWriter> CaptureWriter::create(CaptureConfig config, std::shared_ptr<CaptureCounters> counters) {
  if (Status s = config.validate(); !s.ok()) return std::move(s).error();
  // Without shared counters the writer keeps a private set, so it also works on its own.
  if (!counters) counters = std::make_shared<CaptureCounters>();
  CaptureWriter writer(std::move(config), std::move(counters));
  if (Status s = writer.start_new_file(writer.capture_start_); !s.ok()) return std::move(s).error();
  return writer;
}

// The old file's size is added to the total before it is closed. The file is also released before
// close, so if closing fails no file stays open, and later writes return "Capture has no open
// file".
Status CaptureWriter::start_new_file(Clock::time_point now) {
  if (file_) {
    closed_files_bytes_ += file_->size();
    PcapFileWriter old = std::move(*file_);
    file_.reset();
    if (Status s = old.close(); !s.ok())
      return std::move(s).error().context("Cannot close " + halvex::quoted(current_file_));
  }
  // A split index is given only when a per-file limit is configured. Files are numbered from 0,
  // because file_count_ is incremented after the name is made.
  const std::optional<std::uint32_t> split_index =
      config_.has_per_file_limit() ? std::optional<std::uint32_t>(file_count_) : std::nullopt;
  Result<std::filesystem::path> path =
      files::generate_output_path(config_.output_path, split_index, config_.timestamp_filename, start_time_);
  if (!path.ok()) return std::move(path).error();
  Result<PcapFileWriter> created = PcapFileWriter::create_new(*path);
  if (!created.ok()) return std::move(created).error();
  HLOG_INFO(kLogTarget, "Starting new capture file: {}", halvex::quoted(*path));
  current_file_ = std::move(path).value();
  file_.emplace(std::move(created).value());
  // Per-file duration counts from the datagram that caused the split, not from the previous file's
  // end.
  file_start_ = now;
  ++file_count_;
  counters_->files.store(file_count_, std::memory_order_relaxed);
  return success();
}

std::optional<CaptureLimit> CaptureWriter::duration_reached(Clock::time_point now) const noexcept {
  if (config_.max_total_duration && whole_seconds(now - capture_start_) >= *config_.max_total_duration) {
    return CaptureLimit::Duration;
  }
  return std::nullopt;
}

// Checked in order: datagrams, duration, size; the first one reached is reported. Checks run
// before a write, so with a limit of 100 datagrams, the 101st call finds datagrams_ == 100 and
// writes nothing. The size total includes the open file, so it can pass the limit by one record.
std::optional<CaptureLimit> CaptureWriter::total_limit_reached(Clock::time_point now) const noexcept {
  if (config_.max_total_datagrams && datagrams_ >= *config_.max_total_datagrams) return CaptureLimit::Datagrams;
  if (auto d = duration_reached(now)) return d;
  const std::uint64_t total_bytes = closed_files_bytes_ + (file_ ? file_->size() : 0);
  if (config_.max_total_size && total_bytes >= *config_.max_total_size) return CaptureLimit::Size;
  return std::nullopt;
}

bool CaptureWriter::file_limit_reached(Clock::time_point now) const noexcept {
  if (config_.duration_per_file && whole_seconds(now - file_start_) >= *config_.duration_per_file) return true;
  return config_.size_per_file && file_ && file_->size() >= *config_.size_per_file;
}

Result<std::optional<CaptureLimit>> CaptureWriter::write(std::span<const std::uint8_t> payload,
                                                         std::size_t original_length, const Endpoint& source,
                                                         const Endpoint& destination,
                                                         std::chrono::system_clock::time_point received,
                                                         Clock::time_point now) {
  // Once a limit is reached, it is returned again on every later call without writing.
  if (ended_) return ended_;
  if ((ended_ = total_limit_reached(now))) {
    HLOG_INFO(kLogTarget, "Capture ends: {}", to_string(*ended_));
    return ended_;
  }
  if (file_limit_reached(now)) {
    // The old file is flushed first, so a flush failure is reported with that file's name before
    // switching.
    if (Status s = flush(); !s.ok()) return std::move(s).error();
    if (Status s = start_new_file(now); !s.ok()) return std::move(s).error();
  }
  if (!file_) return Error("Capture has no open file");
  file_->append(payload, original_length, source, destination, received);
  ++datagrams_;
  gaps_.observe(payload);
  counters_->datagrams.store(datagrams_, std::memory_order_relaxed);
  counters_->bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  // Matches the capture task's convention: an original length one past the payload marks a cut
  // datagram.
  if (original_length > payload.size()) counters_->truncated.fetch_add(1, std::memory_order_relaxed);
  counters_->sequence_gaps.store(gaps_.missing(), std::memory_order_relaxed);
  counters_->duplicates.store(gaps_.duplicates(), std::memory_order_relaxed);
  return std::optional<CaptureLimit>{};
}

Status CaptureWriter::flush() {
  if (!file_) return success();
  Status s = file_->flush();
  if (!s.ok()) return std::move(s).error().context("Cannot write capture file " + halvex::quoted(current_file_));
  return success();
}

// After finish no file is open. A second finish returns success, and a write that reaches no limit
// returns "Capture has no open file".
Status CaptureWriter::finish() {
  if (!file_) return success();
  PcapFileWriter last = std::move(*file_);
  file_.reset();
  Status s = last.close();
  if (!s.ok()) return std::move(s).error().context("Cannot write capture file " + halvex::quoted(current_file_));
  HLOG_INFO(kLogTarget, "Capture complete: {} datagrams in {} files", datagrams_, file_count_);
  return success();
}

}  // namespace halvex::capture
