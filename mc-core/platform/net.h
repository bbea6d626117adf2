// TCP sockets and the host name resolver, per platform.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-core/platform/handle.h"
#include "mc-core/base/result.h"

namespace qm::platform {

// One IPv4 or IPv6 socket address, kept in the system's own form.
struct SocketAddress {
  std::array<unsigned char, 128> storage{};
  unsigned length = 0;
};

SocketAddress loopback_v4(uint16_t port);

// A host that is a complete literal IPv4 or IPv6 address gives that one address.
std::optional<SocketAddress> parse_ip_literal(const std::string& host, uint16_t port);

// A literal address gives itself; any other host goes through the system resolver, which may
// give several addresses. A failed lookup gives none.
std::vector<SocketAddress> resolve_host(const std::string& host, uint16_t port);

// A connected TCP stream; dropping it closes the socket.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(NativeHandle handle) : handle_(handle) {}
  TcpStream(TcpStream&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Receive and send time-outs in whole milliseconds. False when either could not be set.
  bool set_timeouts(std::chrono::milliseconds timeout);
  // Writes until every byte has gone; false on the first failure.
  bool send_all(std::string_view data);
  // One read: the count of bytes received, 0 when the peer closed, -1 on time-out or error.
  long receive_once(unsigned char* buffer, size_t size);

 private:
  NativeHandle handle_ = kNoHandle;
};

// Opens a TCP connection, waiting at most `timeout` for it to be established.
Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::nanoseconds timeout);

// Why a connection could not be made, as far as the player can act on it: nothing listens there
// (refused), no answer came in time (a firewall that drops, a machine that is off), or this
// machine has no way there (no route, no network of that family).
enum class ConnectFailure { refused, timed_out, unreachable, other };
ConnectFailure connect_failure(const Error& error);

// The address without its port, as people write it ("127.0.0.1", "::1").
std::string address_text(const SocketAddress& address);

// Whom an address reaches: this machine, a private or link-local network (home, office,
// carrier-grade NAT), or the internet at large.
enum class AddressScope { loopback, private_network, public_network };
AddressScope address_scope(const SocketAddress& address);

// Set on a socket before it is bound: no other socket, of this program or of another, may then
// bind the same address and port and take a share of its connections. (Without SO_REUSEPORT on
// POSIX nothing needs setting; Windows' SO_REUSEADDR would let any socket that sets it too take
// the port over, and only SO_EXCLUSIVEADDRUSE keeps it.)
Status keep_port_to_itself(NativeHandle socket);

}  // namespace qm::platform
