// Header setup and receive-time extraction of DatagramBatch.
#include "udp/datagram_batch.h"

#include <cstring>
#include <ctime>

namespace halvex {

// A capacity of 0 becomes 1 in every vector, so prepare() and complete() never index empty arrays;
// headers_.size() is the effective capacity.
DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t slot_size)
    : slot_size_(slot_size),
      storage_((capacity == 0 ? 1 : capacity) * slot_size),
      iovecs_(capacity == 0 ? 1 : capacity),
      headers_(capacity == 0 ? 1 : capacity),
      control_((capacity == 0 ? 1 : capacity) * kControlSize),
      times_(capacity == 0 ? 1 : capacity),
      senders_(capacity == 0 ? 1 : capacity) {
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    // Each slot is a fixed slot_size_ window into one contiguous buffer; datagram(i) relies on
    // this i * slot_size_ layout.
    iovecs_[i].iov_base = storage_.data() + i * slot_size_;
    iovecs_[i].iov_len = slot_size_;
  }
}

mmsghdr* DatagramBatch::prepare() noexcept {
  size_ = 0;
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    msghdr& h = headers_[i].msg_hdr;
    // These fields are reset before every call so that a datagram without a sender address reads
    // as AF_UNSPEC. msg_namelen and msg_controllen are restored because the kernel shrinks them to
    // what it wrote.
    senders_[i].ss_family = AF_UNSPEC;
    h.msg_name = &senders_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_.data() + i * kControlSize;
    h.msg_controllen = kControlSize;
    h.msg_flags = 0;
    headers_[i].msg_len = 0;
  }
  return headers_.data();
}

void DatagramBatch::complete(std::size_t received) noexcept {
  size_ = received;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto to_time_point = [](const timespec& ts) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  for (std::size_t i = 0; i < received; ++i) {
    timespec stamp = now;
    msghdr& h = headers_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      // Only an SCM_TIMESTAMPNS message large enough for a timespec is used; memcpy avoids an
      // unaligned read from CMSG_DATA.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        break;
      }
    }
    times_[i] = to_time_point(stamp);
  }
}

}  // namespace halvex
