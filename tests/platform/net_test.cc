#include "platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two addresses in the system's own form, byte for byte.
bool same_address(const platform::SocketAddress& a, const platform::SocketAddress& b) {
  return a.length == b.length && std::equal(a.storage.begin(), a.storage.begin() + a.length, b.storage.begin());
}

TEST(Sockets, AddressesParseAndResolve) {
  auto v4 = platform::parse_ip_literal("127.0.0.1", 25565);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(same_address(platform::loopback_v4(25565), *v4));
  EXPECT_FALSE(same_address(platform::loopback_v4(25566), *v4));
  auto v6 = platform::parse_ip_literal("::1", 7000);
  ASSERT_TRUE(v6);
  EXPECT_FALSE(same_address(*v6, *platform::parse_ip_literal("::2", 7000)));
  for (const char* not_literal : {"1.2.3", "localhost", "", "::1]", "256.1.1.1"})
    EXPECT_FALSE(platform::parse_ip_literal(not_literal, 1)) << not_literal;
  auto literal = platform::resolve_host("10.1.2.3", 80);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_TRUE(same_address(literal[0], *platform::parse_ip_literal("10.1.2.3", 80)));
  auto local = platform::resolve_host("localhost", 8080);
  ASSERT_FALSE(local.empty());
  for (const auto& a : local)
    EXPECT_TRUE(same_address(a, *platform::parse_ip_literal("127.0.0.1", 8080)) ||
                same_address(a, *platform::parse_ip_literal("::1", 8080)));
}

TEST(Sockets, ConnectSendAndReceive) {
  test::Listener listener;
  ASSERT_TRUE(listener.ok());
  auto client = platform::tcp_connect(platform::loopback_v4(listener.port()), 2s);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto server = listener.accept_within(2s);
  ASSERT_TRUE(server);
  std::string big(1 << 20, 'p');
  std::thread sender([&] { EXPECT_TRUE(client->send_all(big)); });
  std::string got;
  unsigned char buffer[65536];
  while (got.size() < big.size()) {
    long n = server->receive_once(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  sender.join();
  EXPECT_EQ(got, big);
  *server = platform::TcpStream();  // closes it
  EXPECT_EQ(client->receive_once(buffer, sizeof buffer), 0) << "the peer closed";
}

TEST(Sockets, ARefusedConnectionSaysSo) {
  uint16_t port;
  {
    test::Listener gone;
    port = gone.port();
  }
  auto r = platform::tcp_connect(platform::loopback_v4(port), 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, std::errc::connection_refused) << r.error().message;
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Sockets, ReceiveAndConnectTimeOuts) {
  test::Listener listener("127.0.0.1", 1);
  ASSERT_TRUE(listener.ok());
  auto quiet = platform::tcp_connect(platform::loopback_v4(listener.port()), 2s);
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(quiet->set_timeouts(150ms));
  unsigned char byte;
  auto begin = Clock::now();
  EXPECT_EQ(quiet->receive_once(&byte, 1), -1);
  auto waited = Clock::now() - begin;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, test::scaled(2s));

  // Nobody accepts: once the backlog is full the system lets further attempts hang.
  std::vector<platform::TcpStream> held;
  bool timed_out = false;
  for (int i = 0; i < 16 && !timed_out; ++i) {
    begin = Clock::now();
    auto r = platform::tcp_connect(platform::loopback_v4(listener.port()), 300ms);
    if (r.ok()) {
      held.push_back(std::move(*r));
      continue;
    }
    timed_out = true;
    EXPECT_EQ(r.error().code, std::errc::timed_out) << r.error().message;
    EXPECT_LT(Clock::now() - begin, test::scaled(2s));
  }
  EXPECT_TRUE(timed_out) << "every connection was taken; the time-out was never reached";
}

}  // namespace
}  // namespace qm
