// The receiver's loss and duplicate statistics: live counters shared with
// the receive task, and the plain report built from them.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvex::peltra {

inline constexpr const char* kReceiverLogTarget = "peltra_receiver::peltra_receiver";

// Updated by the receive task, read from any thread; each counter on its own.
struct ReceiverCounters {
  std::atomic<std::uint64_t> dsp_received{0};
  std::atomic<std::uint64_t> dsp_dropped{0};
  std::atomic<std::uint64_t> dsp_duplicates{0};
  std::atomic<std::uint64_t> heartbeat_received{0};
  std::atomic<std::uint64_t> heartbeat_dropped{0};
  std::atomic<std::uint64_t> heartbeat_duplicates{0};
  std::atomic<std::uint64_t> backpressure_dropped{0};
  std::atomic<std::uint64_t> unparsed{0};  // datagrams that are no sensor packet
};

struct PeltraReceiverDropsReport {
  std::uint64_t dsp_received = 0;
  std::uint64_t dsp_dropped = 0;
  std::uint64_t dsp_duplicates = 0;
  std::uint64_t backpressure_dropped = 0;
  std::uint64_t heartbeat_received = 0;
  std::uint64_t heartbeat_dropped = 0;
  std::uint64_t heartbeat_duplicates = 0;
  std::uint64_t unparsed = 0;
  float dsp_drop_rate = 0.0f;  // dropped / (received + dropped); 0 when nothing was received
  float heartbeat_drop_rate = 0.0f;

  static PeltraReceiverDropsReport from_counters(const ReceiverCounters& counters) noexcept;
  // Totals at Info, problems at Warn.
  void log_summary() const;
};

}  // namespace halvex::peltra
