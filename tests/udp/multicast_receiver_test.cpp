// Multicast receivers: address checks, the receive-buffer request, joining
// and leaving the group in both modes, and no descriptor lost on failure.
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime.h"
#include "test_support.h"
#include "udp/udp_receiver.h"
#include "udp/udp_sender.h"

namespace {

using halvex::MulticastReceiverConfig;
using halvex::UdpReceiver;

// Every receiver built by group_config joins this group, and membership_call probes the same group
// to tell whether a socket belongs to it.
constexpr const char* kGroup = "239.255.7.1";

// Reads the socket's current SO_RCVBUF; if getsockopt fails, v stays 0 and 0 is returned.
int rcvbuf(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}

// Joins (true) or leaves (false) kGroup on `fd`; the errno of a failure, or 0.
int membership_call(int fd, bool join) {
  ip_mreq m{};
  m.imr_multiaddr = *halvex::udp::parse_ipv4(kGroup);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  // The tests read the errno: EADDRINUSE from a join means the socket is already in the group, and
  // EADDRNOTAVAIL from a leave means it is not.
  return setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : errno;
}

MulticastReceiverConfig group_config(std::uint16_t port = 0) {
  return MulticastReceiverConfig::with_interface("0.0.0.0:" + std::to_string(port), kGroup, "0.0.0.0");
}

TEST(MulticastReceiverConfig, Defaults) {
  const auto c = MulticastReceiverConfig::defaults();
  EXPECT_EQ(c.bind_addr, "0.0.0.0:5678");
  EXPECT_EQ(c.group_addr, "224.0.0.0");
  EXPECT_EQ(c.interface_addr, "0.0.0.0");
  // with_interface keeps the interface it is given instead of the default 0.0.0.0.
  EXPECT_EQ(MulticastReceiverConfig::with_interface("1.2.3.4:5", "239.0.0.1", "127.0.0.1").interface_addr, "127.0.0.1");
}

TEST(MulticastReceiver, JoinsTheGroupAndReceivesFromIt) {
  auto rx = UdpReceiver::create(group_config());
  ASSERT_TRUE(rx) << rx.error().message();
  ASSERT_TRUE(rx->membership().has_value());
  // The config asked for port 0, so the port the kernel chose is read back to address the sender.
  const std::uint16_t port = rx->local_address()->port();
  auto tx = halvex::UdpSender::create(
      halvex::MulticastSenderConfig{"0.0.0.0:0", std::string(kGroup) + ":" + std::to_string(port), 1});
  ASSERT_TRUE(tx) << tx.error().message();
  const std::vector<std::uint8_t> payload{9, 8, 7};
  ASSERT_TRUE(tx->send(payload));
  std::vector<std::uint8_t> buf(64);
  // The 64-byte buffer is larger than the 3-byte payload, so *n is 3 and only the first n bytes
  // are compared.
  auto n = rx->receive_into(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), payload);
  // Already a member: a second join on the same socket is refused.
  EXPECT_EQ(membership_call(rx->native_handle(), true), EADDRINUSE);
}

TEST(MulticastReceiver, TwoReceiversShareTheGroupPort) {
  auto first = UdpReceiver::create(group_config());
  ASSERT_TRUE(first);
  // Binding a UDP port that is already bound succeeds only when both sockets allow address reuse,
  // so this passes only if create enables it on every receiver.
  auto second = UdpReceiver::create(group_config(first->local_address()->port()));
  EXPECT_TRUE(second) << second.error().message();
}

// Dropping the receiver leaves the group: a second descriptor of the same
// socket, kept open past the drop, is no member any more.
void expect_leaves_group_on_drop(bool async) {
  // The runtime is declared outside the inner scope so it outlives the receiver that is dropped at
  // the closing brace.
  halvex::Runtime rt(1);
  int kept = -1;
  {
    auto rx = UdpReceiver::create(group_config());
    ASSERT_TRUE(rx);
    if (async) {
      // The conversion runs while the runtime is entered; the guard ends at the brace, before dup.
      auto enter = rt.enter();
      ASSERT_TRUE(rx->convert_to_async());
      ASSERT_TRUE(rx->is_async());
    }
    // dup refers to the same socket, so the socket survives the receiver's own close; its
    // membership can then only end if the drop leaves the group explicitly.
    kept = dup(rx->native_handle());
    EXPECT_EQ(membership_call(kept, true), EADDRINUSE) << "member while the receiver lives";
  }
  // The leave is refused with EADDRNOTAVAIL only if the drop has already removed the membership;
  // close then releases the last reference to the socket.
  EXPECT_EQ(membership_call(kept, false), EADDRNOTAVAIL) << "no member after the drop";
  close(kept);
}

TEST(MulticastReceiver, DropLeavesTheGroup) { expect_leaves_group_on_drop(false); }
TEST(MulticastReceiver, DropLeavesTheGroupAfterConvertToAsync) { expect_leaves_group_on_drop(true); }

TEST(MulticastReceiver, RequestsAtLeastTwoMebibytesAndLogsWithInfo) {
  // A null filter leaves HALVEX_LOG unset, and the child sees Info lines through the logger it
  // installs itself.
  const std::string out = halvex::test::stderr_of_child(nullptr, [] {
    halvex::log::init();
    auto rx = UdpReceiver::create(group_config());
    if (!rx)
      fprintf(stderr, "create failed: %s\n", rx.error().message().c_str());
    else
      fprintf(stderr, "final %d\n", rcvbuf(rx->native_handle()));
  });
  // Two spaces follow INFO, and the three groups capture the old size, the size read back and the
  // requested size.
  const std::regex line(R"(INFO  udp_base::udp_receiver\] Kernel receive buffer size increased from (\d+) -> (\d+) )"
                        R"(\(requested: 2 x (\d+) but kernel may cap requests\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  const long current = std::stol(m[1]), actual = std::stol(m[2]), requested = std::stol(m[3]);
  // The request is 2 MiB (2097152 bytes) unless the old size is already larger: an old size of
  // 212992 gives requested 2097152.
  EXPECT_EQ(requested, std::max(current, 2097152L));
  // The size named in the log line must equal what getsockopt reports in the child afterwards.
  EXPECT_NE(out.find("final " + std::to_string(actual) + "\n"), std::string::npos) << out;
  EXPECT_EQ(halvex::test::count(out, "Kernel receive buffer"), 1);
}

TEST(MulticastReceiver, WithoutInfoTheBufferIsStillSetButNotLogged) {
  // The size reached with Info on...
  int with_info = 0;
  {
    auto rx = UdpReceiver::create(group_config());
    ASSERT_TRUE(rx);
    with_info = rcvbuf(rx->native_handle());
  }
  // With the filter at warn, the Info line must vanish, so the child's entire stderr is exactly
  // the final line.
  const std::string out = halvex::test::stderr_of_child("warn", [] {
    halvex::log::init();
    auto rx = UdpReceiver::create(group_config());
    fprintf(stderr, "final %d\n", rx ? rcvbuf(rx->native_handle()) : -1);
  });
  // Equality shows the buffer request still runs at the same size when its log line is filtered
  // out.
  EXPECT_EQ(out, "final " + std::to_string(with_info) + "\n");
  auto plain = halvex::test::PlainSocket();
  EXPECT_GT(with_info, rcvbuf(plain.fd())) << "the request raised the kernel's default";
}

struct BadMulticast {
  MulticastReceiverConfig config;
  // When message is set, the error text must match it exactly.
  const char* message;  // null: any operating-system error
};

class MulticastReceiverBad : public ::testing::TestWithParam<BadMulticast> {};

TEST_P(MulticastReceiverBad, FailsWithoutLeakingADescriptor) {
  // The descriptor count is compared after the failure, so a socket opened before a later step
  // failed must have been closed.
  const int fds_before = halvex::test::open_fd_count();
  auto rx = UdpReceiver::create(GetParam().config);
  ASSERT_FALSE(rx);
  if (GetParam().message) {
    EXPECT_EQ(rx.error().message(), GetParam().message);
  } else {
    EXPECT_FALSE(rx.error().message().empty());
  }
  EXPECT_EQ(halvex::test::open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, MulticastReceiverBad,
    ::testing::Values(BadMulticast{MulticastReceiverConfig::with_interface("0.0.0.0:0", "sensor.local", "0.0.0.0"),
                                   "invalid IPv4 address syntax"},
                      BadMulticast{MulticastReceiverConfig::with_interface("0.0.0.0:0", "239.1.1.1:5", "0.0.0.0"),
                                   "invalid IPv4 address syntax"},
                      BadMulticast{MulticastReceiverConfig::with_interface("0.0.0.0:0", "239.1.1.1", "eth0"),
                                   "invalid IPv4 address syntax"},
                      BadMulticast{MulticastReceiverConfig::with_interface("0.0.0.0", "239.1.1.1", "0.0.0.0"),
                                   "invalid socket address syntax"},
                      BadMulticast{MulticastReceiverConfig::with_interface("localhost:5000", "239.1.1.1", "0.0.0.0"),
                                   "invalid socket address syntax"},
                      // Fail after the socket exists: at bind, and at the join.
                      BadMulticast{MulticastReceiverConfig::with_interface("[::1]:0", "239.1.1.1", "0.0.0.0"), nullptr},
                      BadMulticast{MulticastReceiverConfig::with_interface("192.0.2.1:0", "239.1.1.1", "0.0.0.0"),
                                   "Cannot assign requested address (os error 99)"},
                      BadMulticast{MulticastReceiverConfig::with_interface("0.0.0.0:0", "10.1.2.3", "0.0.0.0"),
                                   nullptr}));

}  // namespace
