// Unicast receivers: binding by literal or host name, resolution failures,
// the first successful bind of several, blocking receive, creation logs.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"
#include "udp/udp_receiver.h"

namespace {

using halvex::UdpReceiver;
using halvex::UnicastReceiverConfig;
using halvex::test::PlainSocket;

// Reads the port of the receiver's bound address; the result of local_address is used without a
// check.
std::uint16_t bound_port(const UdpReceiver& r) { return r.local_address()->port(); }

TEST(UnicastReceiver, BindsALiteralAndReceivesBlocking) {
  auto rx = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_FALSE(rx->is_async());
  EXPECT_FALSE(rx->membership().has_value());
  PlainSocket peer;
  ASSERT_TRUE(peer.send_to("127.0.0.1", bound_port(*rx), {1, 2, 3, 4, 5}));
  std::vector<std::uint8_t> buf(3);
  // The peer sends 5 bytes into a 3-byte buffer, so the receive returns 3 and the UDP datagram's
  // remaining 2 bytes are lost.
  auto n = rx->receive_into(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u) << "a datagram longer than the buffer is cut";
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(UnicastReceiver, ResolvesAHostName) {
  auto rx = UdpReceiver::create(halvex::UdpReceiverConfig(UnicastReceiverConfig{"localhost:0"}));
  ASSERT_TRUE(rx) << rx.error().message();
  auto local = rx->local_address();
  ASSERT_TRUE(local);
  // localhost may resolve to either family first, so either loopback prefix is accepted.
  EXPECT_TRUE(local->to_string().starts_with("127.0.0.1:") || local->to_string().starts_with("[::1]:"))
      << local->to_string();
}

TEST(UnicastReceiver, AnIpv6LiteralTakesItsOwnFamily) {
  auto rx = UdpReceiver::create(UnicastReceiverConfig{"[::1]:0"});
  // The test skips when the bind fails, because a host may have no IPv6 loopback address.
  if (!rx) GTEST_SKIP() << "no IPv6 loopback here: " << rx.error().message();
  EXPECT_TRUE(rx->local_address()->is_ipv6());
}

struct BadBind {
  const char* text;
  const char* message_prefix;
};

class UnicastReceiverBadBind : public ::testing::TestWithParam<BadBind> {};

TEST_P(UnicastReceiverBadBind, FailsWithTheParserOrResolverMessage) {
  const int fds_before = halvex::test::open_fd_count();
  auto rx = UdpReceiver::create(UnicastReceiverConfig{GetParam().text});
  ASSERT_FALSE(rx);
  // Only a prefix is compared, so resolver or operating-system detail may follow it.
  EXPECT_TRUE(rx.error().message().starts_with(GetParam().message_prefix)) << rx.error().message();
  EXPECT_EQ(halvex::test::open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnicastReceiverBadBind,
                         ::testing::Values(BadBind{"127.0.0.1", "invalid socket address"},
                                           BadBind{"localhost", "invalid socket address"},
                                           BadBind{"", "invalid socket address"},
                                           BadBind{"localhost:http", "invalid port value"},
                                           BadBind{"127.0.0.1:65536", "invalid port value"},
                                           BadBind{"no-such-host.invalid:5000", "failed to lookup address information"},
                                           // The address exists on no interface here.
                                           BadBind{"192.0.2.1:5000", "Cannot assign requested address"}));

TEST(BindFirst, TheFirstSuccessWinsAndTheLastErrorIsReported) {
  PlainSocket taken;
  auto occupied = halvex::udp::parse_socket_addr("127.0.0.1:" + std::to_string(taken.port()));
  auto free_any = halvex::udp::parse_socket_addr("127.0.0.1:0");
  auto foreign = halvex::udp::parse_socket_addr("192.0.2.1:0");
  ASSERT_TRUE(occupied && free_any && foreign);

  // The occupied address fails with EADDRINUSE and the free one then binds, so the chosen port
  // differs from taken's.
  auto fd = halvex::bind_first({*occupied, *free_any});
  ASSERT_TRUE(fd) << fd.error().message();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len);
  EXPECT_NE(ntohs(bound.sin_port), taken.port());

  const int fds_before = halvex::test::open_fd_count();
  // Both addresses fail, and the occupied one comes last, so its errno 98 is reported, not the
  // foreign address's 99.
  auto none = halvex::bind_first({*foreign, *occupied});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Address already in use (os error 98)");
  EXPECT_EQ(halvex::test::open_fd_count(), fds_before);

  auto empty = halvex::bind_first({});
  ASSERT_FALSE(empty);
  // An empty list returns this error before any bind is attempted.
  EXPECT_EQ(empty.error().message(), "could not resolve to any addresses");
}

TEST(UnicastReceiver, LogsStartAndBindAddress) {
  const std::string out = halvex::test::stderr_of_child(nullptr, [] {
    halvex::log::init();
    // rx is never used; it is created only for the log lines its creation writes.
    auto rx = UdpReceiver::create(UnicastReceiverConfig{"127.0.0.1:0"});
  });
  EXPECT_EQ(halvex::test::count(out, "INFO  udp_base::udp_receiver] Starting unicast receiver\n"), 1) << out;
  // The bind line shows the configured text with port 0, not the port the kernel picked.
  EXPECT_EQ(halvex::test::count(out, "INFO  udp_base::udp_receiver] Binding to 127.0.0.1:0\n"), 1) << out;
}

}  // namespace
