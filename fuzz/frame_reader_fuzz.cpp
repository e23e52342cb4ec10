// Reads arbitrary bytes with the C frame reader. Whatever the library's own
// decoder accepts, the C reader must read to the same header and points; and
// the reader's three functions must agree with each other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "frame/wrappers.h"
#include "halvex/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HalvexFrameInfo info;
  const std::int32_t info_code = halvex_frame_read_info(data, size, &info);

  std::size_t count = 0;
  const std::int32_t count_code = halvex_frame_read_points(data, size, nullptr, 0, &count);
  if (count_code != info_code) std::abort();
  if (info_code != HALVEX_FRAME_OK) {
    if (info_code != HALVEX_FRAME_ERROR_MALFORMED && info_code != HALVEX_FRAME_ERROR_TOO_MANY_POINTS) std::abort();
    return 0;
  }
  if (count != info.point_count || count > HALVEX_FRAME_MAX_POINTS) std::abort();

  // Lists of empty elements may claim millions of points without carrying
  // them; reading those only measures the allocator.
  if (count > size) return 0;
  std::vector<HalvexPoint> points(count);
  if (halvex_frame_read_points(data, size, points.data(), points.size(), &count) != HALVEX_FRAME_OK) std::abort();
  if (count > 0 && halvex_frame_read_points(data, size, points.data(), count - 1, &count) !=
                       HALVEX_FRAME_ERROR_BUFFER_TOO_SMALL) {
    std::abort();
  }

  std::size_t text_length = 0;
  const std::int32_t config_code = halvex_frame_read_config(data, size, nullptr, 0, &text_length);
  if (config_code == HALVEX_FRAME_OK) {
    if (text_length != info.config_length) std::abort();
    std::string text(text_length + 1, '\0');
    if (halvex_frame_read_config(data, size, text.data(), text.size(), &text_length) != HALVEX_FRAME_OK) std::abort();
  }

  halvex::HalvexFrameWrapper frame;
  if (frame.update_from_buffer(std::span<const std::uint8_t>(data, size))) {
    if (config_code != HALVEX_FRAME_OK || frame.points.size() != count) std::abort();
    if (frame.header.frame_index != info.frame_index || frame.header.timestamp_seconds != info.timestamp_seconds ||
        frame.header.device_number != info.device_number) {
      std::abort();
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (std::memcmp(&points[i], &frame.points[i], halvex::kPointDataBytes) != 0) std::abort();
    }
  }
  return 0;
}
