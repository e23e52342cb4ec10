// Buffered file access for recordings and captures: a reader and a writer over a plain
// POSIX descriptor, each with an 8 KiB buffer that large transfers bypass.
//
// Errors are the operating system's (core/os_error.h), e.g. "No space left
// on device (os error 28)", so callers can show them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace halvex::files {

inline constexpr std::size_t kFileBufferSize = 8 * 1024;

class BufferedFileReader {
 public:
  static Result<BufferedFileReader> open(const std::filesystem::path& path);

  // Fills `out` unless the file ends first; returns the number of bytes
  // read (less than out.size() only at end of file).
  Result<std::size_t> read_up_to(std::span<std::uint8_t> out);
  // Moves to `offset` from the start and drops whatever was buffered.
  Status seek(std::uint64_t offset);

  // Offset of the next byte the reader hands out.
  std::uint64_t position() const noexcept { return position_; }
  // Bytes from the current position to the end of the file as it is now;
  // nothing is known for pipes and other files without a size.
  Result<std::uint64_t> bytes_remaining() const;
  bool has_size() const noexcept { return regular_file_; }

 private:
  BufferedFileReader(UniqueFd fd, bool regular_file);

  UniqueFd fd_;
  bool regular_file_ = false;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
  std::uint64_t position_ = 0;
};

class BufferedFileWriter {
 public:
  // Creates a new file (permissions 0666 before the umask); fails if
  // anything already exists at `path`.
  static Result<BufferedFileWriter> create_new(const std::filesystem::path& path);

  // Appends `bytes`: copied into the buffer when they fit, otherwise written
  // out together with the buffer in one gathered write.
  Status write(std::span<const std::uint8_t> bytes);
  // Hands everything buffered to the operating system (no sync to the device).
  Status flush();
  // After a failed write: forgets everything past `offset` (buffered or
  // already in the file) so the file ends where the last complete record did.
  void roll_back_to(std::uint64_t offset) noexcept;
  // Flushes and closes; the writer is unusable afterwards. Both steps are
  // attempted; the first failure is returned.
  Status close();
  // Closes without flushing.
  void abandon() noexcept { fd_.reset(); }

 private:
  explicit BufferedFileWriter(UniqueFd fd);
  Status write_all(std::span<const std::uint8_t> extra);

  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  // Bytes that have reached the file; the buffer holds the ones after them.
  std::uint64_t written_ = 0;
};

}  // namespace halvex::files
