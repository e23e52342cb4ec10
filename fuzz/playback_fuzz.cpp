// Playback reader on arbitrary recording files: opening, reading every
// record, rewinding. Nothing may crash, hang or allocate what the file only
// claims to hold.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording/playback.h"

namespace {

const std::string& scratch_path() {
  // Memory-backed when available: the reader sees a real regular file.
  static const std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  static const std::string path = dir + "/halvex-playback-fuzz-" + std::to_string(getpid()) + ".hlvx";
  return path;
}

void remove_scratch() { ::unlink(scratch_path().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool cleanup_registered = std::atexit(remove_scratch) == 0;
  (void)cleanup_registered;
  const std::string& path = scratch_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  for (const bool filter : {true, false}) {
    halvex::recording::HalvexPlaybackBase playback(filter);
    if (!playback.open_file(path).ok()) continue;
    for (int pass = 0; pass < 2; ++pass) {
      // Each read consumes at least a record header, so this ends.
      for (int i = 0; i < 4096; ++i) {
        const auto status = playback.next_frame();
        if (!status.ok() && status.error().kind == halvex::recording::FrameReadErrorKind::EndOfFile) break;
        if (!status.ok()) (void)status.error().debug_text();
      }
      (void)playback.rewind();
    }
  }
  return 0;
}
