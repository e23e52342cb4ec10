// CaptureWriter: writes received datagrams into pcap files, moving on to a
// new file when a per-file limit is reached and reporting when a limit on the
// whole capture is reached. Free of sockets and of the runtime: the capture
// task feeds it, and tests can too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "capture/capture_config.h"
#include "capture/pcap_writer.h"
#include "capture/sequence_gaps.h"
#include "core/error.h"

namespace halvex::capture {

enum class CaptureLimit : std::uint8_t { Duration, Size, Datagrams };

// "duration limit reached", "size limit reached", "datagram limit reached".
std::string_view to_string(CaptureLimit limit) noexcept;

// Totals of a capture, readable from any thread while it runs.
struct CaptureCounters {
  std::atomic<std::uint64_t> datagrams{0};  // written
  std::atomic<std::uint64_t> bytes{0};      // payload bytes written
  std::atomic<std::uint64_t> truncated{0};  // longer than the receive buffer, written cut
  std::atomic<std::uint64_t> sequence_gaps{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint32_t> files{0};
};

class CaptureWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Validates `config` and creates the first file.
  static Result<CaptureWriter> create(CaptureConfig config, std::shared_ptr<CaptureCounters> counters);

  CaptureWriter(CaptureWriter&&) noexcept = default;
  CaptureWriter& operator=(CaptureWriter&&) noexcept = default;

  // Writes one datagram, first moving to a new file when a per-file limit is
  // reached. Returns the total limit that is reached, if any; once one is,
  // nothing more is written. Records reach the disk at flush().
  Result<std::optional<CaptureLimit>> write(std::span<const std::uint8_t> payload, std::size_t original_length,
                                            const Endpoint& source, const Endpoint& destination,
                                            std::chrono::system_clock::time_point received, Clock::time_point now);
  // Writes what write() collected; on failure the file keeps only complete records.
  Status flush();
  // Flushes and closes the current file.
  Status finish();

  const std::filesystem::path& current_file() const noexcept { return current_file_; }
  const CaptureConfig& config() const noexcept { return config_; }
  // Total limit reached by time alone (for a quiet stream).
  std::optional<CaptureLimit> duration_reached(Clock::time_point now) const noexcept;

 private:
  CaptureWriter(CaptureConfig config, std::shared_ptr<CaptureCounters> counters);
  Status start_new_file(Clock::time_point now);
  std::optional<CaptureLimit> total_limit_reached(Clock::time_point now) const noexcept;
  bool file_limit_reached(Clock::time_point now) const noexcept;

  CaptureConfig config_;
  std::shared_ptr<CaptureCounters> counters_;
  std::optional<PcapFileWriter> file_;
  std::filesystem::path current_file_;
  SequenceGaps gaps_;
  Clock::time_point capture_start_;
  Clock::time_point file_start_;
  std::tm start_time_{};
  std::uint64_t closed_files_bytes_ = 0;
  std::uint64_t datagrams_ = 0;
  std::uint32_t file_count_ = 0;
  std::optional<CaptureLimit> ended_;
};

}  // namespace halvex::capture
