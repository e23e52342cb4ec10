// The handler used when noise filtering is disabled: every group is
// assembled as it arrives.
#pragma once

#include "points/point_group_handler.h"

namespace halvex::points {

class PassThroughProcessor final : public PointGroupHandler {
 public:
  const PointGroupWrapper* process(const PointGroupWrapper& group) override { return &group; }
};

}  // namespace halvex::points
