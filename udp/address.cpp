// Address literal parsers and the resolver behind unicast bind addresses.
#include "udp/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

#include "core/os_error.h"

namespace halvex::udp {

namespace {

constexpr const char* kInvalidIpv4 = "invalid IPv4 address syntax";
constexpr const char* kInvalidSocketAddr = "invalid socket address syntax";

// Decimal digits only, no sign, no surrounding space.
template <typename Int>
bool parse_decimal(std::string_view text, Int& out) {
  // Empty text fails. The digit loop rejects any sign or space, and from_chars reports an error
  // when the value does not fit Int, so "70000" fails for a uint16_t port.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ipv4_literal(std::string_view text, in_addr& out) {
  if (text.empty() || text.size() > 15) return false;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(AF_INET, buf, &out) == 1;
}

bool ipv6_literal(std::string_view text, in6_addr& out) {
  // INET6_ADDRSTRLEN already counts the terminator, so the text must be strictly shorter to leave
  // room for the NUL added below.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(AF_INET6, buf, &out) == 1;
}

}  // namespace

std::uint16_t SocketAddress::port() const noexcept {
  // The port is stored in network byte order. Any other family, including the zeroed default,
  // reports 0.
  if (is_ipv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    return text;
  }
  if (is_ipv6()) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    // A nonzero scope id is appended as "%N", the same decimal form that parse_socket_addr accepts
    // inside brackets.
    if (a->sin6_scope_id != 0) return fmt::format("{}%{}", text, a->sin6_scope_id);
    return text;
  }
  return "<unknown address family>";
}

std::string SocketAddress::to_string() const {
  if (is_ipv4()) return fmt::format("{}:{}", host(), port());
  if (is_ipv6()) return fmt::format("[{}]:{}", host(), port());
  // For neither family, this returns host()'s placeholder text without a port.
  return host();
}

SocketAddress SocketAddress::from_ipv4(in_addr address, std::uint16_t port) noexcept {
  SocketAddress out;
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr = address;
  // length tells the socket calls how much of storage is meaningful; the rest stays zeroed from
  // storage's value-initialisation.
  out.length = sizeof(sockaddr_in);
  return out;
}

Result<in_addr> parse_ipv4(std::string_view text) {
  in_addr out{};
  if (!ipv4_literal(text, out)) return Error(kInvalidIpv4);
  return out;
}

Result<SocketAddress> parse_socket_addr(std::string_view text) {
  // The bracketed form means IPv6: "[" host "]" ":" port. The colon must follow the bracket
  // directly, so "[::1]" and "[::1]x5" fail.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error(kInvalidSocketAddr);
    }
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      // The scope after '%' must be decimal; an interface name such as "%eth0" fails.
      if (!parse_decimal(host.substr(pct + 1), scope)) return Error(kInvalidSocketAddr);
      host = host.substr(0, pct);
    }
    std::uint16_t port = 0;
    in6_addr address{};
    if (!ipv6_literal(host, address) || !parse_decimal(text.substr(close + 2), port)) {
      return Error(kInvalidSocketAddr);
    }
    SocketAddress out;
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = address;
    a->sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  // Without a bracket, the text must be IPv4, split at the last colon. An unbracketed "::1:5"
  // therefore fails, because "::1" is not a dotted quad.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error(kInvalidSocketAddr);
  in_addr address{};
  std::uint16_t port = 0;
  if (!ipv4_literal(text.substr(0, colon), address) || !parse_decimal(text.substr(colon + 1), port)) {
    return Error(kInvalidSocketAddr);
  }
  return SocketAddress::from_ipv4(address, port);
}

Result<std::vector<SocketAddress>> resolve_socket_addrs(std::string_view text) {
  // A literal skips the resolver and yields exactly one address.
  if (auto literal = parse_socket_addr(text)) return std::vector<SocketAddress>{*literal};

  // For a name, the port is split off at the last colon and must be decimal within 0..65535;
  // "localhost:5678" looks up "localhost" with port 5678.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::uint16_t port = 0;
  if (!parse_decimal(text.substr(colon + 1), port)) return Error("invalid port value");
  const std::string host(text.substr(0, colon));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_DGRAM keeps the resolver from repeating each address once per socket type, and AF_UNSPEC
  // lets both IPv4 and IPv6 results through.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; every other code has its own text from gai_strerror.
    const std::string detail = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
    return Error::format("failed to lookup address information: {}", detail);
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Other families and entries too long for sockaddr_storage are skipped, so a lookup can
    // succeed and still leave `out` empty, which is caught below.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    if (address.is_ipv4()) {
      // No service was passed to getaddrinfo, so the port is written into each copied address
      // here.
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Error("could not resolve to any addresses");
  return out;
}

}  // namespace halvex::udp
