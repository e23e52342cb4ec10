// The stage every decoded point group passes through before its points are
// assembled into frames: the single-point noise filter or a pass-through.
#pragma once

#include "frame/wrappers.h"

namespace halvex::points {

class PointGroupHandler {
 public:
  virtual ~PointGroupHandler() = default;

  // Returns the group to assemble, or null when there is none yet. The
  // returned group is either `group` itself or one the handler owns; it stays
  // valid until the next call to process or the handler's destruction.
  virtual const PointGroupWrapper* process(const PointGroupWrapper& group) = 0;
};

}  // namespace halvex::points
