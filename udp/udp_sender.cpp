// Creation and sending of UdpSender.
#include "udp/udp_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/os_error.h"
#include "udp/udp_receiver.h"

namespace halvex {

// std::visit calls the overload that matches the variant's active alternative; each lambda
// instantiation returns Result<UdpSender>, so the deduced return types agree.
Result<UdpSender> UdpSender::create(const UdpSenderConfig& config) {
  return std::visit([](const auto& c) { return UdpSender::create(c); }, config);
}

Result<UdpSender> UdpSender::create(const UnicastSenderConfig& config) {
  // The bind address may resolve to several addresses, and bind_first takes the first that binds,
  // so the socket's family follows that address.
  auto addresses = udp::resolve_socket_addrs(config.bind_addr);
  if (!addresses) return std::move(addresses).error();
  auto fd = bind_first(*addresses);
  if (!fd) return std::move(fd).error();
  auto target = udp::parse_socket_addr(config.target_addr);
  if (!target) return std::move(target).error();  // the socket closes with `fd`
  return UdpSender(std::move(*fd), *target, false, 0);
}

Result<UdpSender> UdpSender::create(const MulticastSenderConfig& config) {
  // The group is checked before any socket is opened, so a non-IPv4 group fails without a kernel
  // call.
  auto group = udp::parse_socket_addr(config.group_addr);
  if (!group) return std::move(group).error();
  if (!group->is_ipv4()) return Error("Multicast requires IPv4 address");

  // The socket is always AF_INET, so a bind address that is not IPv4 comes back as bind's errno
  // error.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  auto bind_addr = udp::parse_socket_addr(config.bind_addr);
  if (!bind_addr) return std::move(bind_addr).error();
  if (::bind(fd.get(), bind_addr->get(), bind_addr->length) != 0) return os_error(errno);
  // The kernel takes the time-to-live as an int; it rejects values above 255.
  const int ttl = static_cast<int>(config.ttl);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return os_error(errno);
  return UdpSender(std::move(fd), *group, true, config.ttl);
}

Result<UdpSender> UdpSender::create_via(const std::string& interface_addr, const std::string& destination,
                                        std::uint32_t ttl) {
  Result<udp::SocketAddress> to = udp::parse_socket_addr(destination);
  if (!to) return std::move(to).error().context("Invalid destination \"" + destination + "\"");
  if (!to->is_ipv4()) return Error("Destination \"" + destination + "\" must be IPv4");
  const std::string bind = interface_addr + ":0";
  const auto* in = reinterpret_cast<const sockaddr_in*>(to->get());
  if (!IN_MULTICAST(ntohl(in->sin_addr.s_addr))) return create(UnicastSenderConfig{bind, destination});
  Result<UdpSender> sender = create(MulticastSenderConfig{bind, destination, ttl});
  if (!sender.ok()) return sender;
  Result<in_addr> interface = udp::parse_ipv4(interface_addr);
  // When interface_addr does not parse as IPv4, IP_MULTICAST_IF is skipped and the sender keeps
  // only its bind.
  if (interface.ok() &&
      ::setsockopt(sender->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &*interface, sizeof(in_addr)) != 0) {
    return os_error(errno).context("Cannot send multicast through " + interface_addr);
  }
  return sender;
}

Result<std::size_t> UdpSender::send(std::span<const std::uint8_t> data) const {
  // The destination is passed on every call, so the socket never needs connect().
  const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), 0, destination_.get(), destination_.length);
  if (n >= 0) return static_cast<std::size_t>(n);
  // errno is saved at once, before any later call can overwrite it.
  const int error = errno;
  // A unicast peer without a listener answers with "port unreachable", which
  // surfaces on a later send; the datagram itself went out.
  if (error == ECONNREFUSED && !multicast_) return data.size();
  return os_error(error);
}

}  // namespace halvex
