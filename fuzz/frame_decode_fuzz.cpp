// Decodes arbitrary bytes as a HalvexFrame and as a PointGroup message. A
// frame that decodes must encode again and decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "frame/wrappers.h"

namespace {

bool same_points(const halvex::HalvexFrameWrapper& a, const halvex::HalvexFrameWrapper& b) {
  if (a.points.size() != b.points.size()) return false;
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    // Bytes, not floats: NaN payloads must survive too.
    if (std::memcmp(&a.points[i], &b.points[i], halvex::kPointDataBytes) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // Consumers reuse one record for every message; so does this target.
  static halvex::HalvexFrameWrapper frame;
  // A list of empty structs may claim up to the reader's traversal limit of
  // elements (8 Mi) without carrying their bytes; re-encoding such a frame
  // would only measure the allocator, so the round trip covers frames whose
  // points are present in the input.
  if (frame.update_from_buffer(input) && frame.points.size() <= size) {
    std::vector<std::uint8_t> encoded;
    if (!frame.serialize_to_vector(encoded)) std::abort();
    if (encoded.size() != frame.serialized_size()) std::abort();
    halvex::HalvexFrameWrapper again;
    if (!again.update_from_buffer(encoded)) std::abort();
    if (!(again.header == frame.header) || !(again.config == frame.config) || !same_points(again, frame)) {
      std::abort();
    }
  }

  static halvex::PointGroupWrapper group;
  (void)group.update_from_buffer(input);
  return 0;
}
