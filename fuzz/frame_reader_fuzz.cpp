// Reads arbitrary bytes with the C frame reader. Its three functions must
// agree with each other, and whatever the library's own decoder accepts the
// C reader must read to the same header and points.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include "frame/schema/halvex_frame.capnp.h"
#include "frame/wrappers.h"
#include "halvex/frame_reader.h"

namespace {

bool known(std::int32_t code) {
  return code == HALVEX_FRAME_OK || code == HALVEX_FRAME_ERROR_MALFORMED || code == HALVEX_FRAME_ERROR_TOO_MANY_POINTS;
}

// Whether the point list is a list of structs as written (rather than of
// plain values read as structs). Only such points are compared with the
// library's decoder, which reads the bytes of sub-word elements into the
// first field where Cap'n Proto reads a field that does not fit as its default.
bool points_are_structs(const std::uint8_t* data, std::size_t size) {
  try {
    std::vector<capnp::word> words(size / sizeof(capnp::word));
    std::memcpy(words.data(), data, words.size() * sizeof(capnp::word));
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    const capnp::AnyList::Reader list(reader.getRoot<halvex::schema::HalvexFrame>().getPoints());
    return list.getElementSize() == capnp::ElementSize::INLINE_COMPOSITE;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HalvexFrameInfo info;
  const std::int32_t info_code = halvex_frame_read_info(data, size, &info);
  // The point functions look at the point list only, so a damaged header
  // may leave the points readable; never the other way round.
  std::size_t count = 0;
  const std::int32_t count_code = halvex_frame_read_points(data, size, nullptr, 0, &count);
  if (!known(info_code) || !known(count_code)) std::abort();
  if (info_code == HALVEX_FRAME_OK && (count_code != HALVEX_FRAME_OK || count != info.point_count)) std::abort();
  if (count_code != HALVEX_FRAME_OK) return 0;
  if (count > HALVEX_FRAME_MAX_POINTS) std::abort();

  // Lists of empty elements may claim millions of points without carrying
  // them; reading those only measures the allocator.
  if (count > size) return 0;
  std::vector<HalvexPoint> points(count);
  if (halvex_frame_read_points(data, size, points.data(), points.size(), &count) != HALVEX_FRAME_OK) std::abort();
  if (count > 0 &&
      halvex_frame_read_points(data, size, points.data(), count - 1, &count) != HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL) {
    std::abort();
  }

  std::size_t text_length = 0;
  const std::int32_t config_code = halvex_frame_read_config(data, size, nullptr, 0, &text_length);
  if (config_code == HALVEX_FRAME_OK) {
    if (info_code == HALVEX_FRAME_OK && text_length != info.config_length) std::abort();
    std::string text(text_length + 1, '\0');
    if (halvex_frame_read_config(data, size, text.data(), text.size(), &text_length) != HALVEX_FRAME_OK) std::abort();
  }

  static halvex::HalvexFrameWrapper frame;
  if (frame.update_from_buffer(std::span<const std::uint8_t>(data, size))) {
    if (info_code != HALVEX_FRAME_OK || config_code != HALVEX_FRAME_OK || frame.points.size() != count) std::abort();
    if (frame.header.frame_index != info.frame_index || frame.header.timestamp_seconds != info.timestamp_seconds ||
        frame.header.device_number != info.device_number) {
      std::abort();
    }
    if (points_are_structs(data, size)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (std::memcmp(&points[i], &frame.points[i], halvex::kPointDataBytes) != 0) std::abort();
      }
    }
  }
  return 0;
}
