// Buffered reader and writer over POSIX descriptors.
#include "files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/path_check.h"

namespace halvex::files {

// ---------------------------------------------------------------- reader

BufferedFileReader::BufferedFileReader(UniqueFd fd, bool regular_file)
    : fd_(std::move(fd)), regular_file_(regular_file), buffer_(kFileBufferSize) {}

// Rejects a NUL in the path before open, then fstats the descriptor: opening a directory read-only
// succeeds on Linux, so EISDIR is reported here rather than at the first read. Whether the file is
// regular decides has_size().
Result<BufferedFileReader> BufferedFileReader::open(const std::filesystem::path& path) {
  if (Status s = check_path_has_no_nul(path.native()); !s.ok()) return std::move(s).error();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return os_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return os_error(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return os_error(EISDIR);
  }
  return BufferedFileReader(std::move(fd), S_ISREG(st.st_mode));
}

// Serves buffered bytes first; once the buffer is empty, a remaining request of at least 8 KiB is
// read straight into `out`, and a smaller one refills the buffer. E.g. with 100 bytes buffered and
// 20000 asked, 100 are copied, then 19900 are read directly, looping over short reads.
Result<std::size_t> BufferedFileReader::read_up_to(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (buffer_begin_ < buffer_end_) {
      const std::size_t n = std::min(out.size() - done, buffer_end_ - buffer_begin_);
      std::memcpy(out.data() + done, buffer_.data() + buffer_begin_, n);
      buffer_begin_ += n;
      done += n;
      continue;
    }
    // Large reads go straight to the caller; small ones refill the buffer.
    const std::size_t wanted = out.size() - done;
    const bool direct = wanted >= buffer_.size();
    std::uint8_t* target = direct ? out.data() + done : buffer_.data();
    const ssize_t got = ::read(fd_.get(), target, direct ? wanted : buffer_.size());
    // EINTR retries; on a real error the position still advances by the bytes already copied into
    // `out`.
    if (got < 0) {
      if (errno == EINTR) continue;
      position_ += done;
      return os_error(errno);
    }
    // End of file: the short count tells the caller.
    if (got == 0) break;
    if (direct) {
      done += static_cast<std::size_t>(got);
    } else {
      buffer_begin_ = 0;
      buffer_end_ = static_cast<std::size_t>(got);
    }
  }
  position_ += done;
  return done;
}

// If lseek fails, the buffer and position are left as they were.
Status BufferedFileReader::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return os_error(errno);
  }
  buffer_begin_ = buffer_end_ = 0;
  position_ = offset;
  return success();
}

Result<std::uint64_t> BufferedFileReader::bytes_remaining() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    return os_error(errno);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Clamped at 0 when the file has shrunk below the reader's position.
  return size > position_ ? size - position_ : 0;
}

// ---------------------------------------------------------------- writer

BufferedFileWriter::BufferedFileWriter(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kFileBufferSize); }

Result<BufferedFileWriter> BufferedFileWriter::create_new(const std::filesystem::path& path) {
  if (Status s = check_path_has_no_nul(path.native()); !s.ok()) return std::move(s).error();
  // O_EXCL: a file that appeared since the caller looked is never overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return os_error(errno);
  }
  return BufferedFileWriter(std::move(fd));
}

Status BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (!fd_.valid()) {
    return os_error(EBADF);
  }
  // E.g. with 8000 bytes buffered, 100 more are appended, while 300 more (8300 > 8192) go out with
  // the buffer in one writev and leave it empty on success.
  if (buffer_.size() + bytes.size() <= kFileBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return success();
  }
  return write_all(bytes);
}

Status BufferedFileWriter::flush() {
  if (!fd_.valid()) {
    return os_error(EBADF);
  }
  return write_all({});
}

// Writes the buffer followed by `extra`, as few system calls as the kernel
// allows. Whatever was written leaves the buffer, so a failure keeps exactly
// the bytes that did not reach the file.
Status BufferedFileWriter::write_all(std::span<const std::uint8_t> extra) {
  std::size_t buffered_done = 0;
  std::size_t extra_done = 0;
  Status status;
  while (buffered_done < buffer_.size() || extra_done < extra.size()) {
    iovec parts[2];
    int count = 0;
    if (buffered_done < buffer_.size()) {
      parts[count++] = {buffer_.data() + buffered_done, buffer_.size() - buffered_done};
    }
    if (extra_done < extra.size()) {
      parts[count++] = {const_cast<std::uint8_t*>(extra.data() + extra_done), extra.size() - extra_done};
    }
    // Up to two parts: the buffer's unwritten rest, then the rest of `extra`.
    const ssize_t n = ::writev(fd_.get(), parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = os_error(errno);
      break;
    }
    // A writev that writes nothing would loop forever, so it is reported as EIO.
    if (n == 0) {
      status = os_error(EIO);
      break;
    }
    // The count is spent on the buffer part first, then on `extra`: with 8000 buffered and 300
    // extra, 8100 written leaves buffered_done 8000 and extra_done 100, and the next pass writes
    // the last 200.
    auto left = static_cast<std::size_t>(n);
    const std::size_t from_buffer = std::min(left, buffer_.size() - buffered_done);
    buffered_done += from_buffer;
    left -= from_buffer;
    extra_done += left;
    written_ += static_cast<std::uint64_t>(n);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_done));
  if (!status.ok()) {
    // Keep the unwritten tail of `extra` pending so roll_back_to sees the
    // whole logical stream; it decides what survives.
    buffer_.insert(buffer_.end(), extra.begin() + static_cast<std::ptrdiff_t>(extra_done), extra.end());
  }
  return status;
}

// Offsets at or past written_ only shorten the buffer: with written_ 16384, 500 buffered and
// offset 16600, 216 are kept. Earlier offsets drop the buffer, truncate the file and move the
// descriptor; written_ follows only if both calls succeed.
void BufferedFileWriter::roll_back_to(std::uint64_t offset) noexcept {
  if (!fd_.valid()) return;
  if (offset >= written_) {
    // The cut falls into the pending bytes: keep the ones before it.
    const std::uint64_t keep = std::min<std::uint64_t>(offset - written_, buffer_.size());
    buffer_.resize(static_cast<std::size_t>(keep));
    return;
  }
  buffer_.clear();
  if (::ftruncate(fd_.get(), static_cast<off_t>(offset)) == 0 &&
      ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0) {
    written_ = offset;
  }
}

Status BufferedFileWriter::close() {
  if (!fd_.valid()) {
    return success();
  }
  // Close is attempted even after a failed flush, so the descriptor is released either way.
  Status flushed = write_all({});
  Status closed = fd_.close();
  return flushed.ok() ? closed : flushed;
}

}  // namespace halvex::files
