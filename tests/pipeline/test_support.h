// Helpers shared by the pipeline tests: scan-grid blocks and the capture of
// log lines from a forked child with a freshly installed logger.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "log/log.h"
#include "peltra/pipeline/message.h"
#include "tests/support/child_stderr.h"

namespace halvex::peltra::testing {

// The block of the scan grid's sequence number `seq` as the bridge makes it:
// two ramps per block, sixteen switch settings per azimuth step, every point
// valid at the given range and radial velocity.
inline PointBlock grid_block(unsigned seq, float range = 10.0f, float radial_vel = 0.0f) {
  PointBlock b;
  b.ramp_count = static_cast<std::uint16_t>(2 * seq);
  b.timestamp_seconds = 1000 + seq / 1000;
  b.timestamp_nanoseconds = seq % 1000 * 1000;
  b.mirror_dir = 1;
  const unsigned switch_setting = seq % 16;
  for (unsigned j = 0; j < 8; ++j) {
    Point& p = b.points[j];
    p.range = range;
    p.radial_vel = radial_vel;
    p.reflectance = 0.5f;
    p.snr = 100.0f;
    p.azimuth_idx = static_cast<std::uint16_t>(b.ramp_count / 32);
    p.elevation_idx = static_cast<std::uint8_t>(32 * j + 2 * switch_setting);
    p.drop_reason = DspDropReason::Valid;
  }
  return b;
}

// The kinds of a list's messages in order: P block, D RampsDropped, E EndOfFrame.
inline std::string kinds(const MessageList& list) {
  std::string out;
  list.for_each([&](const PipelineMessage& m) { out += "PDE"[m.index()]; });
  return out;
}

inline const PointBlock& block_at(const MessageList& list, std::size_t i) { return std::get<PointBlock>(list[i]); }

// Runs `body` in a forked child with the logger installed at `filter` and
// returns what the child wrote to standard error.
inline std::string stderr_of_child(const char* filter, const std::function<void()>& body) {
  return halvex::test_support::stderr_of_child(filter, body);
}

}  // namespace halvex::peltra::testing
