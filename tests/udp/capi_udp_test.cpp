// The raw UDP C functions, driven through the public header and the shared
// library only.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/halvex.h"
#include "test_support.h"

namespace {

using halvex::test::PlainSocket;

// Lists this process's open descriptors from /proc/self/fd, skipping "." and "..". The directory
// stream's own descriptor exists only while listing, so it is removed from the result.
std::set<int> open_fds() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::stoi(e->d_name));
    }
    out.erase(dirfd(d));
    closedir(d);
  }
  return out;
}

// The descriptor a constructor opened: the one present after but not before.
template <typename Make>
auto make_and_find_fd(Make make, int& fd) {
  // If several descriptors appear, the highest number wins; if none appears, `fd` stays -1.
  const std::set<int> before = open_fds();
  auto handle = make();
  fd = -1;
  for (int f : open_fds()) {
    if (!before.count(f)) fd = f;
  }
  return handle;
}

// Reads the port the kernel bound the socket to, converted from network byte order.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int multicast_ttl(int fd) {
  int ttl = -1;
  socklen_t len = sizeof ttl;
  getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
  return ttl;
}

TEST(UdpCApi, ConstructorsRejectNullAndInvalidText) {
  const char* bad_utf8 = "127.0.0.1:\xff\xfe";
  const int fds_before = halvex::test::open_fd_count();
  EXPECT_EQ(new_unicast_receiver_c(nullptr), nullptr);
  EXPECT_EQ(new_unicast_receiver_c(bad_utf8), nullptr);
  EXPECT_EQ(new_unicast_receiver_c("no-such-host.invalid:5000"), nullptr);
  EXPECT_EQ(new_multicast_receiver_c(nullptr, "239.1.1.1", "0.0.0.0"), nullptr);
  EXPECT_EQ(new_multicast_receiver_c("0.0.0.0:0", nullptr, "0.0.0.0"), nullptr);
  EXPECT_EQ(new_multicast_receiver_c("0.0.0.0:0", "239.1.1.1", nullptr), nullptr);
  EXPECT_EQ(new_multicast_receiver_c("0.0.0.0:0", "localhost", "0.0.0.0"), nullptr) << "IPv4 literal required";
  EXPECT_EQ(new_unicast_sender_c(nullptr, "127.0.0.1:9"), nullptr);
  EXPECT_EQ(new_unicast_sender_c("127.0.0.1:0", nullptr), nullptr);
  EXPECT_EQ(new_unicast_sender_c("127.0.0.1:0", "localhost:9"), nullptr);
  EXPECT_EQ(new_multicast_sender_c(nullptr, "239.1.1.1:9", 1), nullptr);
  EXPECT_EQ(new_multicast_sender_c("0.0.0.0:0", bad_utf8, 1), nullptr);
  EXPECT_EQ(new_multicast_sender_c("[::]:0", "[ff02::1]:9", 1), nullptr);
  EXPECT_EQ(new_multicast_sender_c("0.0.0.0:0", "[ff02::1]:9", 1), nullptr);
  EXPECT_EQ(halvex::test::open_fd_count(), fds_before);
  free_receiver(nullptr);
  free_sender(nullptr);
}

TEST(UdpCApi, ReceivesA1500ByteAndAnEmptyDatagram) {
  int fd = -1;
  UdpReceiverHandle* rx = make_and_find_fd([] { return new_unicast_receiver_c("127.0.0.1:0"); }, fd);
  ASSERT_NE(rx, nullptr);
  ASSERT_GE(fd, 0);
  PlainSocket peer;
  std::vector<std::uint8_t> big(1500);
  // The pattern i·7 modulo 256 makes shifted or missing bytes show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(peer.send_to("127.0.0.1", local_port(fd), big));
  ASSERT_TRUE(peer.send_to("127.0.0.1", local_port(fd), {}));

  UdpBuffer first = receive_c(rx);
  ASSERT_TRUE(first.success);
  ASSERT_EQ(first.len, 1500u);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), first.data));
  free_buffer(first.data, first.len);

  UdpBuffer empty = receive_c(rx);
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.len, 0u);
  // An empty datagram still succeeds, with a non-null data pointer and length 0.
  EXPECT_NE(empty.data, nullptr);
  free_buffer(empty.data, empty.len);  // nothing to release; must be harmless
  free_buffer(nullptr, 10);
  free_receiver(rx);
}

TEST(UdpCApi, AFailedReceiveIsReportedInTheBuffer) {
  // A null handle gives a failed buffer with null data and zero length.
  UdpBuffer none = receive_c(nullptr);
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.len, 0u);
}

TEST(UdpCApi, EachDatagramGoesToExactlyOneOfSeveralReceivingThreads) {
  int fd = -1;
  UdpReceiverHandle* rx = make_and_find_fd([] { return new_unicast_receiver_c("127.0.0.1:0"); }, fd);
  ASSERT_NE(rx, nullptr);
  constexpr int kDatagrams = 200;
  // Two threads receive through one handle. A datagram that is not two bytes long is a stop
  // marker, and each thread leaves after its first marker.
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        UdpBuffer b = receive_c(rx);
        if (!b.success) return;
        const int value = b.len == 2 ? b.data[0] | (b.data[1] << 8) : -1;
        free_buffer(b.data, b.len);
        if (value < 0) return;  // a stop marker
        got[t].push_back(value);
      }
    });
  }
  PlainSocket peer;
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(
        peer.send_to("127.0.0.1", local_port(fd), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  }
  // One marker per thread, so both threads end.
  ASSERT_TRUE(peer.send_to("127.0.0.1", local_port(fd), {0}));
  ASSERT_TRUE(peer.send_to("127.0.0.1", local_port(fd), {0}));
  for (auto& th : threads) th.join();
  std::vector<int> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  // The sorted union equal to 0..199 shows that no datagram was lost or delivered to both threads.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kDatagrams));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(all[i], i);
  free_receiver(rx);
}

TEST(UdpCApi, MulticastRoundTripWithDefaultTimeToLive) {
  int rx_fd = -1, tx_fd = -1;
  // The receiver binds the wildcard address on a kernel-chosen port, and the sender's group target
  // reuses that port.
  UdpReceiverHandle* rx =
      make_and_find_fd([] { return new_multicast_receiver_c("0.0.0.0:0", "239.255.8.1", "0.0.0.0"); }, rx_fd);
  ASSERT_NE(rx, nullptr);
  const std::string group = "239.255.8.1:" + std::to_string(local_port(rx_fd));
  UdpSenderHandle* tx = make_and_find_fd([&] { return new_multicast_sender_c("0.0.0.0:0", group.c_str(), 0); }, tx_fd);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(multicast_ttl(tx_fd), 5) << "ttl 0 means 5";

  const std::uint8_t payload[] = {'p', 'e', 'l', 't', 'r', 'a'};
  // send_c takes the address of the handle variable, not the handle itself.
  ASSERT_TRUE(send_c(&tx, payload, sizeof payload));
  UdpBuffer b = receive_c(rx);
  ASSERT_TRUE(b.success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.len), "peltra");
  free_buffer(b.data, b.len);
  free_sender(tx);
  free_receiver(rx);

  int one_fd = -1;
  UdpSenderHandle* one =
      make_and_find_fd([&] { return new_multicast_sender_c("0.0.0.0:0", group.c_str(), 1); }, one_fd);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(multicast_ttl(one_fd), 1);
  free_sender(one);
}

TEST(UdpCApi, SendThroughANullHandleVariable) {
  UdpSenderHandle* none = nullptr;
  const std::uint8_t byte = 1;
  // send_c returns false both when the variable holds null and when the variable pointer is null.
  EXPECT_FALSE(send_c(&none, &byte, 1));
  EXPECT_FALSE(send_c(nullptr, &byte, 1));
}

TEST(UdpCApi, UnicastSendToAPortWithoutListenerKeepsSucceeding) {
  const std::uint16_t closed = halvex::test::unused_port();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  int fd = -1;
  UdpSenderHandle* tx = make_and_find_fd([&] { return new_unicast_sender_c("127.0.0.1:0", target.c_str()); }, fd);
  ASSERT_NE(tx, nullptr);
  // Connect the socket's path to the closed port so the kernel reports the
  // ICMP refusal on the next call, as it would for a connected peer.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(closed);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The test connects the sender's socket directly, which lets the kernel report the ICMP refusal
  // on this socket.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::uint8_t data[] = {1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    pollfd p{fd, 0, 0};
    (void)poll(&p, 1, 50);  // let the refusal of the previous datagram arrive
    // Every round must succeed even when an earlier datagram was refused.
    EXPECT_TRUE(send_c(&tx, data, sizeof data)) << "round " << i;
  }
  free_sender(tx);
}

}  // namespace
