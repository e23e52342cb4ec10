// Creation, mode switch, receives and release of UdpReceiver.
#include "udp/udp_receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/os_error.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace halvex {

namespace {

constexpr const char* kLogTarget = "udp_base::udp_receiver";
// This is the floor requested for SO_RCVBUF when a multicast receiver is created; a socket whose
// buffer is already larger keeps its size.
constexpr int kMinReceiveBuffer = 2 * 1024 * 1024;
// After this many receives in a row that did not have to wait, the receiving
// task lets other work on its thread run once.
constexpr std::uint32_t kReadyBudget = 128;

// Wraps setsockopt for int-valued options and turns a failure into the errno error.
Status set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return os_error(errno);
  return success();
}

Result<int> get_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return os_error(errno);
  return value;
}

}  // namespace

// Tries each address in order and returns the first socket that both opens and binds; a socket
// that fails to bind is closed by UniqueFd as the loop moves on. The error returned is the last
// one seen, and an empty list gives "could not resolve to any addresses".
Result<UniqueFd> bind_first(const std::vector<udp::SocketAddress>& addresses) {
  std::optional<Error> last;
  for (const udp::SocketAddress& address : addresses) {
    UniqueFd fd(::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = os_error(errno);
      continue;
    }
    if (::bind(fd.get(), address.get(), address.length) != 0) {
      last = os_error(errno);
      continue;
    }
    return fd;
  }
  if (last) return std::move(*last);
  return Error("could not resolve to any addresses");
}

UdpReceiver::UdpReceiver(UniqueFd fd, std::optional<Membership> membership) noexcept
    : sync_fd_(std::move(fd)), membership_(membership) {}

// membership_ is exchanged out and async_ reset, so the moved-from receiver's close() finds no
// group to drop and no gate to release.
UdpReceiver::UdpReceiver(UdpReceiver&& other) noexcept
    : sync_fd_(std::move(other.sync_fd_)),
      async_(std::move(other.async_)),
      membership_(std::exchange(other.membership_, std::nullopt)) {
  other.async_.reset();
}

UdpReceiver& UdpReceiver::operator=(UdpReceiver&& other) noexcept {
  if (this != &other) {
    // This receiver's own socket and membership are released first, so assigning over a live
    // receiver does not leave its old socket open.
    close();
    sync_fd_ = std::move(other.sync_fd_);
    async_ = std::move(other.async_);
    other.async_.reset();
    membership_ = std::exchange(other.membership_, std::nullopt);
  }
  return *this;
}

UdpReceiver::~UdpReceiver() { close(); }

void UdpReceiver::close() noexcept {
  const int fd = native_handle();
  // The group is dropped only when a membership was recorded and a socket is open; a moved-from
  // receiver has neither.
  if (membership_ && fd >= 0) {
    ip_mreq request{};
    request.imr_multiaddr = membership_->group;
    request.imr_interface = membership_->interface;
    (void)::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);  // failure ignored
  }
  membership_.reset();
  async_.reset();  // the gate leaves the runtime, then the socket closes
  sync_fd_.reset();
}

int UdpReceiver::native_handle() const noexcept {
  // After conversion the original fd is closed and the duplicate is the live socket, so this
  // returns whichever one is open.
  if (async_) return async_->socket.get();
  return sync_fd_.get();
}

Result<udp::SocketAddress> UdpReceiver::local_address() const {
  udp::SocketAddress out;
  // getsockname takes the buffer size in `length` and writes back the actual address length.
  out.length = sizeof out.storage;
  if (::getsockname(native_handle(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return os_error(errno);
  }
  return out;
}

// ---- creation -----------------------------------------------------------------

Result<UdpReceiver> UdpReceiver::create(const UdpReceiverConfig& config) {
  // Dispatches to the overload matching the variant's active config.
  return std::visit([](const auto& c) { return UdpReceiver::create(c); }, config);
}

Result<UdpReceiver> UdpReceiver::create(const UnicastReceiverConfig& config) {
  HLOG_INFO(kLogTarget, "Starting unicast receiver");
  HLOG_INFO(kLogTarget, "Binding to {}", config.bind_addr);
  // The bind address may be a name; bind_first tries every address it resolves to.
  auto addresses = udp::resolve_socket_addrs(config.bind_addr);
  if (!addresses) return std::move(addresses).error();
  auto fd = bind_first(*addresses);
  if (!fd) return std::move(fd).error();
  return UdpReceiver(std::move(*fd), std::nullopt);
}

Result<UdpReceiver> UdpReceiver::create(const MulticastReceiverConfig& config) {
  auto group = udp::parse_ipv4(config.group_addr);
  if (!group) return std::move(group).error();
  auto interface = udp::parse_ipv4(config.interface_addr);
  if (!interface) return std::move(interface).error();
  // Group and interface must be IPv4 literals and the bind address a socket literal; all three are
  // checked before any socket is created.
  auto bind_addr = udp::parse_socket_addr(config.bind_addr);
  if (!bind_addr) return std::move(bind_addr).error();

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  // SO_REUSEADDR and SO_REUSEPORT let several receivers on one host bind the same multicast port.
  if (auto s = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1); !s) return std::move(s).error();
  if (auto s = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1); !s) return std::move(s).error();

  // The kernel reports the doubled, effective size. Ask for at least 2 MiB;
  // a socket already above that asks for its current size again.
  auto current = get_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF);
  if (!current) return std::move(current).error();
  // For example, a socket that reports 1 MiB asks for 2 MiB, and one that reports 4 MiB asks for 4
  // MiB again.
  const int requested = *current > kMinReceiveBuffer ? *current : kMinReceiveBuffer;
  if (auto s = set_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF, requested); !s) return std::move(s).error();
  // The second read of SO_RCVBUF happens only when it will be logged, but its failure still aborts
  // creation.
  if (log::enabled(log::Level::Info, kLogTarget)) {
    auto actual = get_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF);
    if (!actual) return std::move(actual).error();
    HLOG_INFO(kLogTarget,
              "Kernel receive buffer size increased from {} -> {} (requested: 2 x {} but kernel may cap requests)",
              *current, *actual, requested);
  }

  // The bind comes before the join, and Membership is recorded only after the join succeeded, so
  // close() drops only a group that was joined.
  if (::bind(fd.get(), bind_addr->get(), bind_addr->length) != 0) return os_error(errno);

  ip_mreq request{};
  request.imr_multiaddr = *group;
  request.imr_interface = *interface;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    return os_error(errno);
  }
  return UdpReceiver(std::move(fd), Membership{*group, *interface});
}

// ---- async mode -----------------------------------------------------------------

Status UdpReceiver::convert_to_async() {
  if (async_) return success();
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return Error("convert_to_async must be called inside the async runtime");
  return convert_to_async(runtime->io_context());
}

Status UdpReceiver::convert_to_async(asio::io_context& io) {
  if (async_) return success();
  // Works on a duplicate so that the sync fd stays intact if any later step fails; only once the
  // gate exists is the original closed and the duplicate made the live socket.
  UniqueFd duplicate(::fcntl(sync_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return os_error(errno);
  const int flags = ::fcntl(duplicate.get(), F_GETFL);
  // The flags are read and OR'd so that O_NONBLOCK is added without clearing the others.
  if (flags < 0 || ::fcntl(duplicate.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);
  auto gate = ReadinessGate::create(io, duplicate.get());
  if (!gate) return std::move(gate).error();

  sync_fd_.reset();
  async_.emplace(AsyncSocket{std::move(duplicate), std::move(*gate)});
  HLOG_INFO(kLogTarget, "Converted receiver to async mode");
  return success();
}

// ---- receiving ----------------------------------------------------------------------

Result<std::size_t> UdpReceiver::receive_into(std::span<std::uint8_t> buffer) const {
  // A sync receive is refused after conversion, because the conversion closed sync_fd_.
  if (async_) return Error("Socket is in async mode");
  // Blocks until a datagram arrives; a datagram longer than the buffer is cut to buffer.size().
  const ssize_t n = ::recvfrom(sync_fd_.get(), buffer.data(), buffer.size(), 0, nullptr, nullptr);
  if (n < 0) return os_error(errno);
  return static_cast<std::size_t>(n);
}

asio::awaitable<Result<std::size_t>> UdpReceiver::receive_into_async(std::span<std::uint8_t> buffer) const {
  if (!async_) co_return Error("Socket is in sync mode. Call convert_to_async first");
  const int fd = async_->socket.get();
  // wait_readable re-arms the gate's epoll registration, so it needs a mutable gate even from this
  // const method.
  ReadinessGate& gate = const_cast<ReadinessGate&>(async_->gate);
  for (;;) {
    // The socket is tried first, and the gate is waited on only after EAGAIN, so datagrams already
    // queued are taken without a trip through the runtime.
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, nullptr, nullptr);
    if (n >= 0) {
      // Counts receives in a row that needed no wait. On the 128th, the counter restarts and the
      // task yields once, then still returns this datagram.
      if (ready_streak_.fetch_add(1, std::memory_order_relaxed) + 1 >= kReadyBudget) {
        ready_streak_.store(0, std::memory_order_relaxed);
        co_await yield_now();
      }
      co_return static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) co_return os_error(error);  // EWOULDBLOCK is EAGAIN on Linux
    // A wait breaks the streak, so the yield budget counts only back-to-back ready receives.
    ready_streak_.store(0, std::memory_order_relaxed);
    if (Status ready = co_await gate.wait_readable(); !ready) co_return std::move(ready).error();
  }
}

asio::awaitable<Result<std::size_t>> UdpReceiver::receive_batch_async(DatagramBatch& batch, bool wait_first) const {
  if (!async_) co_return Error("Socket is in sync mode. Call convert_to_async first");
  const int fd = async_->socket.get();
  ReadinessGate& gate = const_cast<ReadinessGate&>(async_->gate);
  // With wait_first, the first recvmmsg is tried only after the gate reports data, so a call that
  // would find the socket empty is skipped.
  if (wait_first) {
    if (Status ready = co_await gate.wait_readable(); !ready) co_return std::move(ready).error();
  }
  for (;;) {
    // The headers are reset before every attempt, including retries after EINTR or after a wait.
    mmsghdr* headers = batch.prepare();
    const int n = ::recvmmsg(fd, headers, static_cast<unsigned>(batch.capacity()), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      batch.complete(static_cast<std::size_t>(n));
      if (ready_streak_.fetch_add(1, std::memory_order_relaxed) + 1 >= kReadyBudget) {
        ready_streak_.store(0, std::memory_order_relaxed);
        co_await yield_now();
      }
      co_return static_cast<std::size_t>(n);
    }
    // A return of 0 is treated like EAGAIN, so it leads to a wait instead of an empty batch.
    const int error = n == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) co_return os_error(error);  // EWOULDBLOCK is EAGAIN on Linux
    ready_streak_.store(0, std::memory_order_relaxed);
    if (Status ready = co_await gate.wait_readable(); !ready) co_return std::move(ready).error();
  }
}

Status UdpReceiver::enable_receive_timestamps() const {
  // Applies to whichever socket is live; once it succeeds, DatagramBatch::complete finds the
  // SCM_TIMESTAMPNS messages the kernel attaches.
  return set_int_option(native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

}  // namespace halvex
