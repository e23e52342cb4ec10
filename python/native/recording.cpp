// recording_frame_count: the frame records of a recording, counted from their
// headers alone, so that len() of a recording costs a seek per frame rather
// than decoding every frame.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "python/io_error.h"
#include "python/native/registration.h"
#include "recording/format.h"

namespace halvex::python::native {

namespace py = pybind11;
using namespace halvex::recording;

namespace {

std::uint64_t recording_frame_count(const std::string& path) {
  py::gil_scoped_release release;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    py::gil_scoped_acquire acquire;
    raise_io_error(fmt::format("cannot read recording {}: {}", path, std::strerror(errno)));
  }
  const auto size = static_cast<std::uint64_t>(in.tellg());
  std::array<std::uint8_t, kDataLogPrefixSize> prefix{};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(prefix.data()), prefix.size()) ||
      !DataLogPrefix::decode(prefix).has_valid_magic()) {
    py::gil_scoped_acquire acquire;
    raise_io_error(fmt::format("not a recording: {}", path));
  }
  // A record counts once its message is wholly in the file; a record cut short
  // by an interrupted writer ends the count, as it ends a playback.
  std::uint64_t count = 0;
  std::array<std::uint8_t, kFrameLogHeaderSize> header{};
  for (std::uint64_t at = kDataStart; at + kFrameLogHeaderSize <= size; ++count) {
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) break;
    at += kFrameLogHeaderSize + std::uint64_t{FrameLogHeader::decode(header).data_size};
    if (at > size) break;
  }
  return count;
}

}  // namespace

void register_recording(py::module_& m) {
  m.def("recording_frame_count", &recording_frame_count, py::arg("path"),
        "recording_frame_count(path) -> int. The complete frame records of a recording, counted from their "
        "headers. Raises IOError for a file that cannot be read or is no recording.");
}

}  // namespace halvex::python::native
