#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(SocketAddress, TextForms) {
  const std::pair<const char*, const char*> round_trips[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},       {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0::1]:0", "[2001:db8::1]:0"}, {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
  };
  for (auto [in, out] : round_trips) {
    auto a = parse_socket_address(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out);
  }
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]80", "[127.0.0.1]:80",
                          "localhost:80", "1.2.3:80", "[::1]:+80", ""})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  EXPECT_TRUE(parse_ip_address("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(parse_ip_address("::")->is_unspecified());
  EXPECT_FALSE(parse_ip_address("::1")->is_unspecified());
}

TEST(IpAddress, V4TextIsTheSystemsDottedForm) {
  // Every byte value in every position, against the system's own text.
  for (unsigned v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    const auto c = static_cast<std::uint8_t>(255 - v);
    for (const IpAddress ip : {IpAddress::v4(b, c, 0, 9), IpAddress::v4(c, b, 99, 100), IpAddress::v4(1, 0, b, c),
                               IpAddress::v4(255, 10, c, b)}) {
      char expected[INET_ADDRSTRLEN] = {};
      ASSERT_NE(::inet_ntop(AF_INET, ip.bytes.data(), expected, sizeof expected), nullptr);
      EXPECT_EQ(ip.to_string(), expected);
    }
  }
}

TEST(Socket, ListenAcceptAndAddresses) {
  auto listener = Socket::listen_tcp(*parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const auto bound = *listener->local_address();
  EXPECT_NE(bound.port, 0);
  auto client = Socket::connect_tcp(bound, 1s);
  ASSERT_TRUE(client);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->peer, *client->local_address());
  EXPECT_EQ(*accepted->socket.peer_address(), *client->local_address());
  EXPECT_TRUE(::fcntl(accepted->socket.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
  // A connected socket blocks again (its reads and writes wait with their time-outs).
  EXPECT_TRUE(::fcntl(client->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::fcntl(client->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(accepted->socket.set_nodelay(true));

  // The same address can't be bound twice (SO_REUSEADDR only, never SO_REUSEPORT).
  auto again = Socket::listen_tcp(bound);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::address_in_use);
}

TEST(Socket, Ipv6ListenersAreV6Only) {
  // With IPV6_V6ONLY the IPv4 wildcard on the same port is still free. Other tests listen on
  // loopback ports meanwhile, so a port one of them holds on IPv4 is passed over: it is the v6
  // listener that must not hold it, which binding the IPv4 wildcard once it is gone tells.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto v6 = Socket::listen_tcp(*parse_socket_address("[::]:0"));
    if (!v6) GTEST_SKIP() << "no IPv6 here";
    const SocketAddress v4_wildcard{IpAddress::v4(0, 0, 0, 0), v6->local_address()->port};
    if (auto v4 = Socket::listen_tcp(v4_wildcard)) return;
    v6->close();
    if (auto alone = Socket::listen_tcp(v4_wildcard)) FAIL() << "the IPv6 wildcard listener held the IPv4 port";
  }
  FAIL() << "every port tried was held by another IPv4 socket";
}

TEST(Socket, TimeoutsPeekShutdownAndDuplicate) {
  auto pair = Socket::pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  char buf[16];
  // A zero time-out is clamped to 1 ms, never "wait for ever".
  ASSERT_TRUE(a.set_read_timeout(0ns));
  auto r = a.recv(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error()));
  r = a.recv_within(buf, 0ns);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error()));
  EXPECT_FALSE(*a.wait_readable(0ns));

  ASSERT_TRUE(b.send_all("hi"));
  EXPECT_TRUE(*a.wait_readable(100ms));
  EXPECT_EQ(a.peek(buf).value_or(0), 2u);
  EXPECT_EQ(a.recv_within(buf, 100ms).value_or(0), 2u);

  // A second handle still reaches the peer once the first is closed.
  auto second = b.duplicate();
  ASSERT_TRUE(second);
  b.close();
  ASSERT_TRUE(second->send_all("x"));
  EXPECT_EQ(a.recv_within(buf, 100ms).value_or(0), 1u);
  ASSERT_TRUE(second->shutdown_write());
  EXPECT_TRUE(*a.wait_readable(100ms));  // the end of the stream counts as ready
  EXPECT_EQ(a.recv_within(buf, 100ms).value_or(99), 0u);
}

TEST(Socket, SendToAClosedPeerIsAnErrorNotASignal) {
  auto pair = Socket::pair();
  ASSERT_TRUE(pair);
  pair->second.close();
  auto w = pair->first.send_all(std::string(100000, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::broken_pipe);
}

TEST(Socket, ConnectFailsFastOnAClosedPort) {
  SocketAddress closed;
  {
    auto l = Socket::listen_tcp(*parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(l);
    closed = *l->local_address();
  }
  auto c = Socket::connect_tcp(closed, 1s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::errc::connection_refused);
}

}  // namespace
}  // namespace qv::platform
