// One-shot readiness through a private epoll instance watched by the runtime.
#include "udp/readiness_gate.h"

#include <sys/epoll.h>

#include <cerrno>

#include <asio/use_awaitable.hpp>

#include "core/os_error.h"
#include "core/unique_fd.h"

namespace halvex {

namespace {

// Readable, or an error/hang-up that the next receive reports.
constexpr std::uint32_t kArmed = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLONESHOT;

}  // namespace

Result<ReadinessGate> ReadinessGate::create(asio::io_context& io, int socket_fd) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return os_error(errno);
  // Registered disarmed: the first wait arms it.
  epoll_event event{};
  event.events = EPOLLONESHOT;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket_fd, &event) != 0) return os_error(errno);
  asio::posix::stream_descriptor watched(io);
  asio::error_code ec;
  watched.assign(epoll.get(), ec);
  if (ec) return Error(ec.message());
  epoll.release();  // now owned by `watched`
  return ReadinessGate(std::move(watched), socket_fd);
}

// Takes the gate's readiness report if there is one (which disarms the
// socket). True when the socket was reported readable.
bool ReadinessGate::take_report() noexcept {
  epoll_event ready{};
  int n;
  do {
    n = ::epoll_wait(epoll_.native_handle(), &ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // an error of the gate itself is left for the next receive to report
}

asio::awaitable<Status> ReadinessGate::wait_readable() {
  epoll_event event{};
  event.events = kArmed;
  if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_MOD, socket_fd_, &event) != 0) co_return os_error(errno);
  // Data that came before arming is reported at once.
  if (take_report()) co_return success();
  for (;;) {
    // The armed socket wakes the gate's descriptor at its next datagram.
    co_await epoll_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    if (take_report()) co_return success();
  }
}

}  // namespace halvex
