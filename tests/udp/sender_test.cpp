// Senders: unicast and multicast creation, refused destinations, the IPv4
// group rule and no descriptor lost on failure.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "udp/udp_receiver.h"
#include "udp/udp_sender.h"

using namespace std::chrono_literals;

namespace {

using halvex::MulticastSenderConfig;
using halvex::UdpSender;
using halvex::UnicastSenderConfig;
using halvex::test::PlainSocket;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Leaves a pending "connection refused" on the sender's socket: the socket
// sends once to a port without listener on a connected path, and the kernel
// records the ICMP answer for the socket's next call.
bool prime_refusal(const UdpSender& sender) {
  // The probe socket is closed before this returns, so nothing listens on this port.
  const std::uint16_t closed = halvex::test::unused_port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(closed);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = sender.native_handle();
  // The connect is needed because the kernel reports an ICMP refusal to a UDP socket only on a
  // connected path.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const char byte = 0;
  (void)send(fd, &byte, 1, 0);
  // Up to 100 polls of 10 ms each, so the helper waits about one second at most before it gives up
  // and returns false.
  for (int i = 0; i < 100; ++i) {
    int err = 0;
    socklen_t len = sizeof err;
    // Peek without consuming: poll until the error is pending.
    pollfd p{fd, 0, 0};
    // poll reports POLLERR even with no events requested, so this sees the pending error without
    // consuming it.
    if (poll(&p, 1, 10) == 1 && (p.revents & POLLERR)) return true;
    (void)err;
    (void)len;
  }
  return false;
}

TEST(UnicastSender, SendsToItsTarget) {
  PlainSocket target;
  // A host name is accepted for the bind side ("localhost:0"), while the destination is a literal
  // with the target's port.
  auto tx = UdpSender::create(halvex::UdpSenderConfig(UnicastSenderConfig{"localhost:0", loopback(target.port())}));
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_FALSE(tx->is_multicast());
  const std::vector<std::uint8_t> payload(1500, 0xab);
  auto n = tx->send(payload);
  ASSERT_TRUE(n);
  // All 1500 bytes count as sent in one datagram, and the target reads back a single 1500-byte
  // datagram.
  EXPECT_EQ(*n, 1500u);
  std::vector<std::uint8_t> buf(2000);
  EXPECT_EQ(recv(target.fd(), buf.data(), buf.size(), 0), 1500);
}

TEST(UnicastSender, ARefusedDestinationKeepsCountingAsSent) {
  const std::uint16_t closed = halvex::test::unused_port();
  auto tx = UdpSender::create(UnicastSenderConfig{"127.0.0.1:0", loopback(closed)});
  ASSERT_TRUE(tx);
  const std::vector<std::uint8_t> payload{1, 2, 3, 4};
  // Each round primes a fresh refusal, so each send meets a pending ECONNREFUSED and still reports
  // the full payload size.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(prime_refusal(*tx)) << "no ICMP refusal observable here";
    auto n = tx->send(payload);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, payload.size());
  }
}

TEST(MulticastSender, ARefusalIsAnError) {
  auto tx = UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", "239.255.7.2:7000", 1});
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_TRUE(tx->is_multicast());
  // The same pending refusal that unicast ignores is returned here as a send error carrying errno
  // 111.
  ASSERT_TRUE(prime_refusal(*tx)) << "no ICMP refusal observable here";
  auto n = tx->send(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Connection refused (os error 111)");
}

TEST(MulticastSender, SetsTheTimeToLive) {
  auto tx = UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", "239.255.7.2:7000", 7});
  ASSERT_TRUE(tx);
  int ttl = 0;
  socklen_t len = sizeof ttl;
  ASSERT_EQ(getsockopt(tx->native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  // The TTL from the config (7) is read back from the socket with IP_MULTICAST_TTL.
  EXPECT_EQ(ttl, 7);
}

TEST(MulticastSender, RejectsAnIpv6GroupBeforeOpeningASocket) {
  // With no descriptor left to open, only a check made before the socket
  // exists can report the group.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  // Setting the soft limit to the lowest free descriptor number means any new descriptor would
  // need a number at or above the limit, so every socket() call fails with EMFILE.
  tight.rlim_cur = static_cast<rlim_t>(halvex::test::lowest_free_fd());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto v6 = UdpSender::create(MulticastSenderConfig{"[::]:0", "[ff02::1]:7000", 1});
  // The IPv4 sender is a control: its failure with EMFILE proves the limit really blocked socket
  // creation.
  auto v4 = UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", "239.255.7.2:7000", 1});
  // The old limit is restored before any ASSERT, because a failed ASSERT returns at once and would
  // leave the process unable to open descriptors.
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "Multicast requires IPv4 address");
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), "Too many open files (os error 24)");
}

// A sender from a local interface: multicast is bound to that address and
// leaves through it (IP_MULTICAST_IF); unicast is bound there too.
TEST(SenderVia, BindsToTheInterfaceAndNamesItForMulticast) {
  auto multicast = UdpSender::create_via("127.0.0.1", "239.255.7.3:7000", 3);
  ASSERT_TRUE(multicast) << multicast.error().chain();
  EXPECT_TRUE(multicast->is_multicast());
  in_addr interface {};
  socklen_t len = sizeof interface;
  ASSERT_EQ(getsockopt(multicast->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &interface, &len), 0);
  // IP_MULTICAST_IF reads back as an in_addr, and loopback here shows multicast leaves through
  // 127.0.0.1.
  EXPECT_EQ(ntohl(interface.s_addr), INADDR_LOOPBACK);
  int ttl = 0;
  len = sizeof ttl;
  ASSERT_EQ(getsockopt(multicast->native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 3);

  PlainSocket target;
  // The same call with a non-group destination gives a unicast sender, which is still bound to the
  // interface address.
  auto unicast = UdpSender::create_via("127.0.0.1", loopback(target.port()), 1);
  ASSERT_TRUE(unicast) << unicast.error().chain();
  EXPECT_FALSE(unicast->is_multicast());
  sockaddr_in bound{};
  len = sizeof bound;
  ASSERT_EQ(getsockname(unicast->native_handle(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  ASSERT_TRUE(unicast->send(std::vector<std::uint8_t>{7, 8, 9}));
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(recv(target.fd(), buf.data(), buf.size(), 0), 3);
}

// The table holds five cases: a destination without a port, a port above 65535, an IPv6
// destination, an interface name where an address literal belongs, and an interface address that
// no local interface holds.
TEST(SenderVia, NamesTheBadArgument) {
  const struct {
    const char* interface_addr;
    const char* destination;
    const char* message;  // the first link of the error
  } cases[] = {
      {"127.0.0.1", "239.1.1.1", "Invalid destination \"239.1.1.1\""},
      {"127.0.0.1", "239.1.1.1:99999", "Invalid destination \"239.1.1.1:99999\""},
      {"127.0.0.1", "[::1]:9", "Destination \"[::1]:9\" must be IPv4"},
      {"lo", "239.1.1.1:9", "invalid socket address syntax"},
      {"192.0.2.1", "239.1.1.1:9", "Cannot assign requested address (os error 99)"},
  };
  for (const auto& c : cases) {
    const int fds_before = halvex::test::open_fd_count();
    auto tx = UdpSender::create_via(c.interface_addr, c.destination, 1);
    ASSERT_FALSE(tx) << c.destination << " via " << c.interface_addr;
    // message() is compared with the first link only, while the chain printed in the successful
    // test at the top can hold more.
    EXPECT_EQ(tx.error().message(), c.message);
    // The descriptor count is checked per case, so a socket opened before a late failure must be
    // closed again.
    EXPECT_EQ(halvex::test::open_fd_count(), fds_before) << c.destination << " via " << c.interface_addr;
  }
}

struct BadSender {
  // Becomes the test's name through the generator lambda at the end of the instantiation.
  const char* name;
  halvex::UdpSenderConfig config;
  const char* message;  // null: any operating-system error
};

class SenderBad : public ::testing::TestWithParam<BadSender> {};

TEST_P(SenderBad, FailsWithoutLeakingADescriptor) {
  const int fds_before = halvex::test::open_fd_count();
  auto tx = UdpSender::create(GetParam().config);
  ASSERT_FALSE(tx);
  if (GetParam().message) {
    EXPECT_EQ(tx.error().message(), GetParam().message);
  } else {
    EXPECT_FALSE(tx.error().message().empty());
  }
  EXPECT_EQ(halvex::test::open_fd_count(), fds_before);
}

// A TTL of 256 is out of IP_MULTICAST_TTL's range of 0 to 255, and only a non-empty
// operating-system message is required for it.
INSTANTIATE_TEST_SUITE_P(
    Configs, SenderBad,
    ::testing::Values(
        BadSender{"UnicastHostName", UnicastSenderConfig{"127.0.0.1:0", "localhost:9"},
                  "invalid socket address syntax"},
        BadSender{"UnicastBindWithoutPort", UnicastSenderConfig{"127.0.0.1", "127.0.0.1:9"}, "invalid socket address"},
        BadSender{"UnicastForeignBindAddress", UnicastSenderConfig{"192.0.2.1:0", "127.0.0.1:9"},
                  "Cannot assign requested address (os error 99)"},
        BadSender{"MulticastGroupWithoutPort", MulticastSenderConfig{"0.0.0.0:0", "239.1.1.1", 1},
                  "invalid socket address syntax"},
        BadSender{"MulticastBindWithoutPort", MulticastSenderConfig{"0.0.0.0", "239.1.1.1:9", 1},
                  "invalid socket address syntax"},
        BadSender{"MulticastForeignBindAddress", MulticastSenderConfig{"192.0.2.1:0", "239.1.1.1:9", 1},
                  "Cannot assign requested address (os error 99)"},
        BadSender{"MulticastTtlAbove255", MulticastSenderConfig{"0.0.0.0:0", "239.1.1.1:9", 256}, nullptr}),
    [](const ::testing::TestParamInfo<BadSender>& test) { return std::string(test.param.name); });

}  // namespace
