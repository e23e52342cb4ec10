// Encodes PointGroup messages, as sensors that compute points themselves send
// them: used by the point-stream simulator, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "frame/wrappers.h"

namespace halvex::sim {

// Writes `group` as one framed, unpacked PointGroup message into `out`
// (replacing its contents). Field values are written as they are, also
// those a reader would reject, so that tests can build faulty messages.
Status encode_point_group(const PointGroupWrapper& group, std::vector<std::uint8_t>& out);

}  // namespace halvex::sim
