// CaptureConfig: which stream a capture joins, where its files go, how they
// are split and when the capture stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "udp/config.h"

namespace halvex::capture {

struct CaptureConfig {
  // The stream: the sensor's group (or a points stream's) as the client joins it.
  MulticastReceiverConfig multicast;
  // Base path of the files, ending in ".pcap"; split files are numbered
  // before the extension (run.000.pcap, ...), as recordings are.
  std::filesystem::path output_path;
  bool timestamp_filename = false;
  // Receive buffer per datagram; a longer datagram is kept cut to this size
  // (its record still tells the original length).
  std::size_t recv_buffer_size = 4096;
  // Per-file limits: the capture moves on to a new file.
  std::optional<std::uint64_t> duration_per_file;  // seconds
  std::optional<std::uint64_t> size_per_file;      // bytes
  // Limits on the whole capture: it ends when one is reached.
  std::optional<std::uint64_t> max_total_duration;  // seconds
  std::optional<std::uint64_t> max_total_size;      // bytes
  std::optional<std::uint64_t> max_total_datagrams;

  bool has_per_file_limit() const noexcept { return duration_per_file.has_value() || size_per_file.has_value(); }
  // Checks every rule and reports all violations in one error.
  Status validate() const;
};

}  // namespace halvex::capture
