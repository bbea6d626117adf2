/*
 * Tests TCP connections over the loopback and the parsing, resolving, writing and sorting of IP
 * addresses. The connection tests open a test::Listener, connect to its port with tcp_connect and
 * check either the bytes that arrive or the error that comes back. The listener's second argument
 * decides how many connections wait unaccepted, which is how refusals and time-outs are produced
 * without leaving the machine. The address tests need no connection.
 */
#include "mc-core/platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>
#include <thread>

#include "tests/support/support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two addresses in the system's own form, byte for byte.
bool same_address(const platform::SocketAddress& a, const platform::SocketAddress& b) {
  // The lengths are compared first, so both ranges hold a.length bytes; whatever lies in storage
  // beyond that length is ignored.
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
  // None of these may be taken for an address: too few parts, a name that needs a lookup, nothing
  // at all, a stray bracket, and a part above 255.
  for (const char* not_literal : {"1.2.3", "localhost", "", "::1]", "256.1.1.1"})
    EXPECT_FALSE(platform::parse_ip_literal(not_literal, 1)) << not_literal;
  // A literal needs no lookup and gives exactly one address.
  auto literal = platform::resolve_host("10.1.2.3", 80);
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_TRUE(same_address(literal[0], *platform::parse_ip_literal("10.1.2.3", 80)));
  // Systems differ in whether localhost gives the IPv4 loopback, the IPv6 one or both, so either
  // is accepted, but an empty answer is not.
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
  // A mebibyte can be more than the socket buffers hold, so the sending runs on its own thread;
  // sending it all before reading could block forever.
  std::string big(1 << 20, 'p');
  std::thread sender([&] { EXPECT_TRUE(client->send_all(big)); });
  std::string got;
  unsigned char buffer[65536];
  // TCP keeps no message borders: one receive may return any part of the text, so the pieces are
  // gathered until the full size has come.
  while (got.size() < big.size()) {
    long n = server->receive_once(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  sender.join();
  EXPECT_EQ(got, big);
  *server = platform::TcpStream();  // closes it
  // Zero means the peer closed in order; a time-out gives -1 instead, as the time-out test below
  // checks.
  EXPECT_EQ(client->receive_once(buffer, sizeof buffer), 0) << "the peer closed";
}

TEST(Sockets, ARefusedConnectionSaysSo) {
  uint16_t port;
  {
    // The listener lives only in this block; its port number outlives it, so the connection below
    // goes to a port where nothing listens any more.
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
  // The system completes this connection by itself, though accept is never called, so the client
  // is connected to a peer that sends nothing.
  auto quiet = platform::tcp_connect(platform::loopback_v4(listener.port()), 2s);
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(quiet->set_timeouts(150ms));
  unsigned char byte;
  auto begin = Clock::now();
  EXPECT_EQ(quiet->receive_once(&byte, 1), -1);
  auto waited = Clock::now() - begin;
  // The lower bound lies under the 150 ms asked for, which leaves room for coarse timers; the
  // upper one only shows that the wait ends.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, test::scaled(2s));

  // Nobody accepts: once the backlog is full the system lets further attempts hang.
  std::vector<platform::TcpStream> held;
  bool timed_out = false;
  // How many connections a system takes beyond the backlog varies, so the loop tries up to 16
  // times and stops at the first that fails.
  for (int i = 0; i < 16 && !timed_out; ++i) {
    begin = Clock::now();
    auto r = platform::tcp_connect(platform::loopback_v4(listener.port()), 300ms);
    if (r.ok()) {
      // Held until the test ends, so that each connection keeps its place in the queue.
      held.push_back(std::move(*r));
      continue;
    }
    timed_out = true;
    EXPECT_EQ(r.error().code, std::errc::timed_out) << r.error().message;
    EXPECT_LT(Clock::now() - begin, test::scaled(2s));
  }
  EXPECT_TRUE(timed_out) << "every connection was taken; the time-out was never reached";
}

// What the player is told of a connection that failed: refused, no answer in time, or no way
// there at all (a multicast address is no TCP peer: the system refuses to route a connection there).
TEST(Sockets, AFailedConnectionTellsRefusedTimedOutAndUnreachableApart) {
  // With -1 the port refuses connections; with 0, below, a single unaccepted connection is enough
  // to fill the queue.
  test::Listener bound_only("127.0.0.1", -1);
  test::Listener full("127.0.0.1", 0);
  // This connection takes the place in the queue and must live until the loop is done, or the full
  // case would connect instead of timing out.
  auto filler = platform::tcp_connect(platform::loopback_v4(full.port()), 2s);
  ASSERT_TRUE(filler.ok());
  test::Listener open;
  struct Case {
    const char* what;
    platform::SocketAddress address;
    std::optional<platform::ConnectFailure> failure;  // nothing: it connects
  };
  const std::vector<Case> cases = {
      {"a listener", platform::loopback_v4(open.port()), std::nullopt},
      {"nothing listening", platform::loopback_v4(bound_only.port()), platform::ConnectFailure::refused},
      {"a full accept queue", platform::loopback_v4(full.port()), platform::ConnectFailure::timed_out},
      {"a multicast address", *platform::parse_ip_literal("224.0.0.1", 80), platform::ConnectFailure::unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = platform::tcp_connect(c.address, 500ms);
    // A case without a failure must connect and a case with one must not; the assertion also keeps
    // r.error() from being read on a success.
    ASSERT_EQ(r.ok(), !c.failure) << (r.ok() ? "" : r.error().message);
    if (c.failure) {
      EXPECT_EQ(platform::connect_failure(r.error()), *c.failure) << r.error().message;
    }
  }
  // An error made from a message alone carries no system code to sort by.
  EXPECT_EQ(platform::connect_failure(Error{"not the system's"}), platform::ConnectFailure::other);
}

TEST(Sockets, AnAddressIsWrittenAsPeopleWriteItAndKnowsWhomItReaches) {
  using Scope = platform::AddressScope;
  struct Case {
    const char* address;
    const char* written;
    Scope scope;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", Scope::loopback},
      {"127.8.9.10", "127.8.9.10", Scope::loopback},
      {"::1", "::1", Scope::loopback},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", Scope::loopback},
      {"10.0.0.5", "10.0.0.5", Scope::private_network},
      {"172.16.0.1", "172.16.0.1", Scope::private_network},
      {"172.31.255.255", "172.31.255.255", Scope::private_network},
      {"192.168.1.20", "192.168.1.20", Scope::private_network},
      {"169.254.3.4", "169.254.3.4", Scope::private_network},
      {"100.64.0.1", "100.64.0.1", Scope::private_network},
      {"fd12:3456::1", "fd12:3456::1", Scope::private_network},
      {"fe80::1", "fe80::1", Scope::private_network},
      {"::ffff:192.168.0.1", "::ffff:192.168.0.1", Scope::private_network},
      {"172.32.0.1", "172.32.0.1", Scope::public_network},
      {"100.128.0.1", "100.128.0.1", Scope::public_network},
      {"8.8.8.8", "8.8.8.8", Scope::public_network},
      {"2001:DB8:0:0::1", "2001:db8::1", Scope::public_network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = platform::parse_ip_literal(c.address, 7000);
    ASSERT_TRUE(a);
    // The port given above does not appear in the text.
    EXPECT_EQ(platform::address_text(*a), c.written);
    EXPECT_EQ(platform::address_scope(*a), c.scope);
  }
}

}  // namespace
}  // namespace qm
