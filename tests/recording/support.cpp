// Test helpers of the recording tests.
#include "tests/recording/support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "log/log.h"
#include "sim/test_frame.h"
#include "tests/support/child_stderr.h"

namespace halvex::recording::testing {

// mkdtemp replaces the XXXXXX in the buffer and creates a directory with a unique name. Failure
// throws, so a test never runs without its directory.
TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "halvex-rec-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

HalvexFrameWrapper frame(std::uint32_t frame_index, std::int64_t seconds, std::int32_t nanoseconds,
                         std::uint32_t elevations, std::uint32_t azimuths, bool drop_center) {
  sim::TestFrameOptions options;
  options.frame_index = frame_index;
  options.timestamp_seconds = seconds;
  options.timestamp_nanoseconds = nanoseconds;
  options.elevations = elevations;
  options.azimuths = azimuths;
  options.drop_center = drop_center;
  // A frame the simulator cannot build throws with its message, which stops the test instead of
  // handing it a bad frame.
  Result<HalvexFrameWrapper> made = sim::make_test_frame(options);
  if (!made.ok()) throw std::runtime_error(made.error().message());
  return std::move(made).value();
}

std::vector<std::uint8_t> encode(const HalvexFrameWrapper& frame) {
  std::vector<std::uint8_t> out;
  if (Status s = frame.serialize_to_vector(out); !s.ok()) throw std::runtime_error(s.error().message());
  return out;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // trunc replaces any earlier content with exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // directory_iterator order is unspecified, hence the sort. Subdirectories are listed too.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string stderr_of_child(const char* filter, const std::function<void()>& body) {
  return halvex::test_support::stderr_of_child(filter, body);
}

int run_in_child(const std::function<int()>& body) {
  // Buffered output is flushed before fork, or the child could write it a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  // The child exits with body's return value, or 99 if it throws. _exit skips the child's exit
  // handlers and stdio flushing.
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw waitpid status, so callers must decode the exit code themselves.
  return status;
}

RecorderConfig recorder_config(const std::filesystem::path& path) {
  RecorderConfig config;
  config.output_path = path;
  // The smallest allowed buffer makes data reach the file sooner, so size and file checks see it.
  config.buffer_size = kMinBufferSize;
  return config;
}

}  // namespace halvex::recording::testing
