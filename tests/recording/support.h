// Helpers shared by the recording tests: scratch directories, frames,
// whole-file reads and children whose standard error is captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frame/wrappers.h"
#include "recording/recorder_config.h"

namespace halvex::recording::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A test frame (curved wall, "SIM-001") of `elevations` x `azimuths` points.
HalvexFrameWrapper frame(std::uint32_t frame_index, std::int64_t seconds = 0, std::int32_t nanoseconds = 0,
                         std::uint32_t elevations = 4, std::uint32_t azimuths = 8, bool drop_center = false);

std::vector<std::uint8_t> encode(const HalvexFrameWrapper& frame);

// A recorder configuration writing to `path` with the smallest buffer, so
// that short tests reach the file.
RecorderConfig recorder_config(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Files in `dir`, sorted by name.
std::vector<std::string> file_names(const std::filesystem::path& dir);

// Runs `body` in a forked child with the logger installed at `filter` and
// returns what the child wrote to standard error.
std::string stderr_of_child(const char* filter, const std::function<void()>& body);

// Runs `body` in a forked child; returns its exit status (as from waitpid).
int run_in_child(const std::function<int()>& body);

}  // namespace halvex::recording::testing
