// Reusable storage for receiving many datagrams with one system call
// (recvmmsg), each with its own length and kernel receive time.
//
//   halvex::DatagramBatch batch(64, 1500);      // allocated once
//   auto n = co_await receiver.receive_batch_async(batch);
//   for (std::size_t i = 0; i < batch.size(); ++i)
//     handle(batch.datagram(i), batch.receive_time(i));
//
// Datagrams keep their arrival order. A datagram longer than the slot size is
// cut to it (truncated(i) tells). Receive times come from the kernel
// (SO_TIMESTAMPNS) once UdpReceiver::enable_receive_timestamps() succeeded;
// without it, or where the kernel gives none, the wall-clock time read right
// after the call stands in for every datagram of that call.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvex {

class DatagramBatch {
 public:
  // Room for `capacity` datagrams (at least 1) of up to `slot_size` bytes.
  DatagramBatch(std::size_t capacity, std::size_t slot_size);

  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::size_t capacity() const noexcept { return headers_.size(); }
  std::size_t slot_size() const noexcept { return slot_size_; }

  // Datagrams received by the last call.
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> datagram(std::size_t i) const noexcept {
    return {storage_.data() + i * slot_size_, headers_[i].msg_len};
  }
  // Mutable view (for in-place decoding).
  std::span<std::uint8_t> datagram_mut(std::size_t i) noexcept {
    return {storage_.data() + i * slot_size_, headers_[i].msg_len};
  }
  bool truncated(std::size_t i) const noexcept { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  std::chrono::system_clock::time_point receive_time(std::size_t i) const noexcept { return times_[i]; }
  // Where datagram i came from (family AF_UNSPEC when the kernel gave no address).
  const sockaddr_storage& sender(std::size_t i) const noexcept { return senders_[i]; }

  // Used by the receiver: prepares the headers for a call / records its result.
  mmsghdr* prepare() noexcept;
  void complete(std::size_t received) noexcept;

 private:
  static constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(struct timespec));

  std::size_t slot_size_;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> storage_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::vector<std::uint8_t> control_;  // kControlSize per datagram, cmsg-aligned
  std::vector<std::chrono::system_clock::time_point> times_;
  std::vector<sockaddr_storage> senders_;
};

}  // namespace halvex
