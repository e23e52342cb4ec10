// Replay: sends a capture's datagrams to a group or address, either at the
// recorded pace times a speed factor or as fast as possible, optionally in
// a loop. Each datagram's send time is fixed in advance from its capture
// time and the replay's start (an absolute schedule), so waiting errors do
// not add up over a long capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "capture/capture_reader.h"
#include "core/error.h"

namespace halvex::capture {

struct ReplayOptions {
  std::string destination = "224.0.0.1:5678";  // "a.b.c.d:port", multicast or unicast
  std::string interface_addr = "127.0.0.1";    // local address to send from (multicast leaves there)
  std::uint8_t ttl = 1;
  double speed = 1.0;  // capture time per wall time; 0 sends as fast as possible, else 0.001 to 1000
  // A pause in the capture longer than this (capture time) is cut to it, with
  // a warning: a capture whose clock jumped is not waited out for years.
  double max_gap_s = 10.0;
  bool loop = false;  // start again at the end (until stopped)
  // Which datagrams of the capture are sent (by their recorded destination).
  std::string filter_group;       // empty: any
  std::uint16_t filter_port = 0;  // 0: any

  Status validate() const;
};

struct ReplayStats {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t loops = 0;     // complete passes through the capture
  std::uint64_t gaps_cut = 0;  // pauses longer than ReplayOptions::max_gap_s
  // Sending later than scheduled: the largest and the mean lateness (ns).
  std::int64_t max_late_ns = 0;
  double mean_late_ns = 0;
  double elapsed_s = 0;
};

// Replays `path` until its end (without loop) or until `stop` becomes true.
// Blocks the calling thread. Errors: options, the file, the socket.
Result<ReplayStats> replay(const std::filesystem::path& path, const ReplayOptions& options,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace halvex::capture
