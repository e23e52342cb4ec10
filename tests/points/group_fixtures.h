// Point groups for the points-client tests.
#pragma once

#include <cstdint>

#include "frame/wrappers.h"

namespace halvex::points::testing {

// A group whose 32 points all lie on the x axis at `range` with radial
// velocity `velocity` and drop reason `reason`. Point j of block b carries
// nanosecs_since_frame = tag * 100 + b * 10 + j, so tests can tell points apart.
inline PointGroupWrapper uniform_group(float range, float velocity = 0.0f, DropReason reason = kDropReasonSuccess,
                                       std::int32_t tag = 0) {
  PointGroupWrapper g;
  g.header.message_type = MessageType::PointGroup;
  g.header.proto_version = PROTO_VERSION;
  for (int b = 0; b < 4; ++b) {
    for (int j = 0; j < 8; ++j) {
      PointDataWrapper& p = g.blocks[b].points[j];
      p.x = range;
      p.radial_vel = velocity;
      p.drop_reason = reason;
      p.nanosecs_since_frame = tag * 100 + b * 10 + j;
    }
  }
  return g;
}

// A group of frame `frame_index` with sequence number `sequence`.
inline PointGroupWrapper framed_group(std::uint32_t frame_index, std::uint32_t sequence, std::int32_t tag = 0) {
  PointGroupWrapper g = uniform_group(10.0f, 0.0f, kDropReasonSuccess, tag);
  g.header.frame_index = frame_index;
  g.sequence_number = sequence;
  return g;
}

}  // namespace halvex::points::testing
