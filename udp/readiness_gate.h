// ReadinessGate: waits on the runtime until a socket has data, woken once
// per wait rather than once per arriving datagram.
//
// A socket handed to asio directly stays in its thread's epoll set for good,
// edge-triggered, so every datagram that arrives while the task is busy or
// pausing wakes the thread again. The gate keeps the socket in an epoll
// instance of its own instead, registered one-shot: wait_readable() arms it,
// the runtime watches the gate's epoll descriptor, and once readiness has
// been reported the socket is disarmed until the next wait. Between waits
// the socket's arrivals cost the runtime nothing.
//
//   auto gate = halvex::ReadinessGate::create(io, socket_fd);
//   for (;;) {
//     while (recv(socket_fd, ..., MSG_DONTWAIT) > 0) { ... }
//     co_await gate->wait_readable();     // a cancellation point
//   }
//
// The gate does not own the socket; the socket must outlive the gate.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/error.h"

namespace halvex {

class ReadinessGate {
 public:
  static Result<ReadinessGate> create(asio::io_context& io, int socket_fd);

  ReadinessGate(ReadinessGate&&) noexcept = default;
  ReadinessGate& operator=(ReadinessGate&&) noexcept = default;

  // Completes once the socket is readable (at once when it already is), or
  // with the system's error when the socket cannot be watched. Cancelling
  // the waiting task throws asio::system_error(operation_aborted).
  asio::awaitable<Status> wait_readable();

 private:
  ReadinessGate(asio::posix::stream_descriptor epoll, int socket_fd) noexcept
      : epoll_(std::move(epoll)), socket_fd_(socket_fd) {}

  bool take_report() noexcept;

  asio::posix::stream_descriptor epoll_;  // owns the gate's epoll descriptor
  int socket_fd_;
};

}  // namespace halvex
