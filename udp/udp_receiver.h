// UdpReceiver: the receive socket every datagram of the library comes through.
//
// Created blocking ("sync"); convert_to_async() switches it once, for good, to
// a non-blocking socket driven by the runtime ("async"), after which only the
// awaitable receives work:
//
//   auto rx = halvex::UdpReceiver::create(halvex::MulticastReceiverConfig{...});
//   if (!rx) return rx.error();
//   if (auto s = rx->convert_to_async(); !s) ...   // inside the runtime
//   std::vector<std::uint8_t> buf(1500);           // once per task
//   for (;;) {
//     halvex::Result<std::size_t> n = co_await rx->receive_into_async(buf);
//     ...
//   }
//
// Receives discard the sender's address; a datagram longer than the buffer is
// cut to the buffer length. The receive paths allocate nothing per datagram.
// Cancelling the task awaiting a receive surfaces as asio::system_error
// (operation_aborted) thrown from the co_await, as with every asio operation.
//
// Destroying the receiver leaves its multicast group (if any, in either mode)
// and closes the socket. An async receiver must be destroyed before its
// runtime.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/error.h"
#include "core/unique_fd.h"
#include "udp/address.h"
#include "udp/config.h"
#include "udp/datagram_batch.h"
#include "udp/readiness_gate.h"

namespace halvex {

class UdpReceiver {
 public:
  // Opens the socket the configuration describes, in sync mode.
  static Result<UdpReceiver> create(const UdpReceiverConfig& config);
  static Result<UdpReceiver> create(const UnicastReceiverConfig& config);
  static Result<UdpReceiver> create(const MulticastReceiverConfig& config);

  UdpReceiver(UdpReceiver&& other) noexcept;
  UdpReceiver& operator=(UdpReceiver&& other) noexcept;
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  ~UdpReceiver();

  // Switches to async mode on the runtime the calling thread is inside of
  // (Runtime::current()), or on `io`. Success without effect when already
  // async.
  Status convert_to_async();
  Status convert_to_async(asio::io_context& io);

  bool is_async() const noexcept { return async_.has_value(); }

  // Sync mode: blocks until one datagram arrives; returns its length.
  Result<std::size_t> receive_into(std::span<std::uint8_t> buffer) const;

  // Async mode: waits for one datagram without blocking a thread.
  asio::awaitable<Result<std::size_t>> receive_into_async(std::span<std::uint8_t> buffer) const;

  // Async mode: waits until at least one datagram is queued, then takes as
  // many as `batch` holds (recvmmsg). Returns how many were taken (>= 1).
  // With `wait_first`, waits for readiness before the first read: for a
  // caller that knows the queue is empty (its last batch was not full).
  asio::awaitable<Result<std::size_t>> receive_batch_async(DatagramBatch& batch, bool wait_first = false) const;

  // Asks the kernel to stamp each datagram with its receive time
  // (SO_TIMESTAMPNS), which receive_batch_async then reports.
  Status enable_receive_timestamps() const;

  // The (group, interface) pair joined at creation, for multicast receivers.
  struct Membership {
    in_addr group;
    in_addr interface;
  };
  const std::optional<Membership>& membership() const noexcept { return membership_; }

  // The address the socket is bound to (useful with port 0).
  Result<udp::SocketAddress> local_address() const;
  int native_handle() const noexcept;

 private:
  UdpReceiver(UniqueFd fd, std::optional<Membership> membership) noexcept;
  void close() noexcept;

  // The non-blocking socket of async mode and the gate it is waited on
  // through (released first).
  struct AsyncSocket {
    UniqueFd socket;
    ReadinessGate gate;
  };

  UniqueFd sync_fd_;
  std::optional<AsyncSocket> async_;
  std::optional<Membership> membership_;
  // Consecutive async receives that found data without waiting (shared by all
  // callers; only a hint for when to let other tasks run).
  mutable std::atomic<std::uint32_t> ready_streak_{0};
};

// Opens a datagram socket (close-on-exec) of each address's family and binds
// it to the addresses in turn; the first success wins, otherwise the last
// error is returned. Used by the unicast receiver and sender.
Result<UniqueFd> bind_first(const std::vector<udp::SocketAddress>& addresses);

}  // namespace halvex
