// A C++ program using the installed library through find_package(halvex):
// plays a recording back and reads every frame's points into a vector.
//
//   playback_stats RECORDING
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <halvex/halvex.h>

namespace {

struct PlaybackFree {
  void operator()(HalvexPlaybackHandle* p) const { halvex_playback_free(p); }
};
using Playback = std::unique_ptr<HalvexPlaybackHandle, PlaybackFree>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: playback_stats RECORDING\n");
    return 2;
  }
  // `handle` is a copy of the owned pointer; the library calls take its address, while `playback`
  // still frees the handle when main returns.
  Playback playback(halvex_playback_create(false));
  HalvexPlaybackHandle* handle = playback.get();
  if (halvex_playback_open_file(&handle, argv[1]) != 1) {
    std::fprintf(stderr, "playback_stats: %s is not a recording that can be opened\n", argv[1]);
    return 1;
  }

  // One frame's bytes must fit in these 64 MiB; a copy that yields no bytes is reported as an
  // unreadable frame and ends the program.
  std::vector<std::uint8_t> bytes(64u << 20);
  std::vector<HalvexPoint> points;
  std::size_t frames = 0;
  while (halvex_playback_next_frame(&handle) == 1) {
    const std::int32_t n = halvex_playback_current_frame(&handle, bytes.data(), bytes.size());
    std::size_t count = 0;
    // The first read passes no buffer and only fetches `count`, which sizes `points` before the
    // second read fills them.
    if (n <= 0 || halvex_frame_read_points(bytes.data(), static_cast<std::size_t>(n), nullptr, 0, &count) != 0) {
      std::fprintf(stderr, "playback_stats: frame %zu cannot be read\n", frames);
      return 1;
    }
    points.resize(count);
    HalvexFrameInfo info{};
    const std::int32_t code = halvex_frame_read_info(bytes.data(), static_cast<std::size_t>(n), &info);
    if (code != HALVEX_FRAME_OK || halvex_frame_read_points(bytes.data(), static_cast<std::size_t>(n), points.data(),
                                                            points.size(), &count) != HALVEX_FRAME_OK) {
      std::fprintf(stderr, "playback_stats: %s\n", halvex_frame_error_string(code));
      return 1;
    }
    std::size_t valid = 0;
    float nearest = 0;
    // Only points with drop_reason 1 count as valid; `nearest` is the smallest absolute x among
    // them and stays 0 when none is valid.
    for (const HalvexPoint& p : points) {
      if (p.drop_reason != 1) continue;
      const float x = p.x < 0 ? -p.x : p.x;
      if (valid == 0 || x < nearest) nearest = x;
      ++valid;
    }
    std::printf("frame %u at %lld.%09d s: %zu points, %zu valid, nearest ahead %.2f m\n", info.frame_index,
                static_cast<long long>(info.timestamp_seconds), info.timestamp_nanoseconds, count, valid, nearest);
    ++frames;
  }
  std::printf("%zu frames (halvex %s)\n", frames, halvex_version());
  // Exit status 1 also when the recording held no frames at all.
  return frames > 0 ? 0 : 1;
}
