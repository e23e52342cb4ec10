// Building and logging the receiver's drops report.
#include "peltra/receiver/drops_report.h"

#include "log/log.h"

namespace halvex::peltra {

namespace {

// With 99 received and 1 dropped the rate is 1 / 100 = 0.01. With nothing received it is 0
// whatever dropped holds.
float drop_rate(std::uint64_t dropped, std::uint64_t received) noexcept {
  if (received == 0) return 0.0f;
  return static_cast<float>(dropped) / static_cast<float>(received + dropped);
}

}  // namespace

// Each counter is loaded on its own with relaxed order, so while the receive task runs the fields
// come from slightly different moments rather than one snapshot.
PeltraReceiverDropsReport PeltraReceiverDropsReport::from_counters(const ReceiverCounters& c) noexcept {
  PeltraReceiverDropsReport r;
  r.dsp_received = c.dsp_received.load(std::memory_order_relaxed);
  r.dsp_dropped = c.dsp_dropped.load(std::memory_order_relaxed);
  r.dsp_duplicates = c.dsp_duplicates.load(std::memory_order_relaxed);
  r.backpressure_dropped = c.backpressure_dropped.load(std::memory_order_relaxed);
  r.heartbeat_received = c.heartbeat_received.load(std::memory_order_relaxed);
  r.heartbeat_dropped = c.heartbeat_dropped.load(std::memory_order_relaxed);
  r.heartbeat_duplicates = c.heartbeat_duplicates.load(std::memory_order_relaxed);
  r.unparsed = c.unparsed.load(std::memory_order_relaxed);
  // The rates come from the values just loaded, so they agree with the counts stored in the same
  // report.
  r.dsp_drop_rate = drop_rate(r.dsp_dropped, r.dsp_received);
  r.heartbeat_drop_rate = drop_rate(r.heartbeat_dropped, r.heartbeat_received);
  return r;
}

void PeltraReceiverDropsReport::log_summary() const {
  constexpr const char* target = kReceiverLogTarget;
  HLOG_INFO(target, "Total received DSP messages: {}", dsp_received);
  HLOG_INFO(target, "Total received Heartbeat messages: {}", heartbeat_received);
  // Each problem kind logs at Warn only when nonzero, and otherwise logs one Info line saying
  // there was none.
  if (backpressure_dropped > 0) {
    HLOG_WARN(target, "Dropped (backpressure): {}", backpressure_dropped);
  } else {
    HLOG_INFO(target, "No backpressure drops");
  }
  if (dsp_dropped > 0) {
    // The rate times 100 gives the percent, e.g. 0.01 prints as 1.000000000%. The total shown,
    // dropped plus received, is the rate's denominator.
    const float percent = dsp_drop_rate * 100.0f;
    HLOG_WARN(target, "DSP dropped (UDP): {} / {} [{:.9f}%]", dsp_dropped, dsp_dropped + dsp_received, percent);
  } else {
    HLOG_INFO(target, "No DSP UDP drops");
  }
  if (dsp_duplicates > 0) {
    HLOG_WARN(target, "DSP duplicates: {}", dsp_duplicates);
  } else {
    HLOG_INFO(target, "No DSP duplicates");
  }
  if (heartbeat_dropped > 0) {
    const float percent = heartbeat_drop_rate * 100.0f;
    HLOG_WARN(target, "Heartbeat dropped (UDP): {} / {} [{:.9f}%]", heartbeat_dropped,
              heartbeat_dropped + heartbeat_received, percent);
  } else {
    HLOG_INFO(target, "No Heartbeat UDP drops");
  }
  if (heartbeat_duplicates > 0) {
    HLOG_WARN(target, "Heartbeat duplicates: {}", heartbeat_duplicates);
  } else {
    HLOG_INFO(target, "No Heartbeat duplicates");
  }
}

}  // namespace halvex::peltra
