#include "mc-core/platform/net.h"
#include "mc-core/platform/backend.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "mc-core/platform/error.h"
#include "mc-core/platform/text-win32.h"

namespace qm::platform {
namespace {

// Winsock needs starting once per process; it is never stopped (the process ends instead).
void start_winsock() {
  // Threads that arrive together wait here until the first has finished starting the library.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET raw(NativeHandle h) { return static_cast<SOCKET>(h); }

// Winsock keeps its error code apart from errno, and a later socket call may overwrite it, so this
// must come straight after the failed call.
Error last_socket_error() { return os_error(WSAGetLastError()); }

// Copies `len` bytes into the fixed storage, so `len` must not exceed it; the callers pass only
// IPv4 and IPv6 addresses.
SocketAddress from_raw(const sockaddr* address, size_t len) {
  SocketAddress a;
  std::memcpy(a.storage.data(), address, len);
  a.length = static_cast<unsigned>(len);
  return a;
}

const sockaddr* raw_of(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(a.storage.data()); }

}  // namespace

std::optional<SocketAddress> parse_ip_text(IpFamily family, const std::string& host, uint16_t port) {
  start_winsock();
  if (family == IpFamily::v4) {
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from_raw(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  return from_raw(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

// An empty list means that the lookup failed or found no IPv4 or IPv6 address; the caller cannot
// tell which.
std::vector<SocketAddress> resolve_name(const std::string& host, uint16_t port) {
  std::vector<SocketAddress> out;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  // The wide call takes international names as the user typed them.
  if (GetAddrInfoW(to_utf16(host).c_str(), std::to_wstring(port).c_str(), &hints, &list) != 0) return out;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next)
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.push_back(from_raw(ai->ai_addr, ai->ai_addrlen));
  FreeAddrInfoW(list);
  return out;
}

std::vector<unsigned char> address_bytes(const SocketAddress& address) {
  const sockaddr* target = raw_of(address);
  if (target->sa_family == AF_INET) {
    auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(target)->sin_addr);
    return {b, b + 4};
  }
  if (target->sa_family == AF_INET6) {
    auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(target)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

std::string address_text(const SocketAddress& address) {
  start_winsock();
  const sockaddr* target = raw_of(address);
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = target->sa_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(target)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(target)->sin_addr);
  if (inet_ntop(target->sa_family, bytes, text, sizeof text) == nullptr) return "?";
  return text;
}

// Closes the socket held so far before taking the other's. Without the check for self-assignment,
// a stream would close its own socket.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) closesocket(raw(handle_));
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (handle_ != kNoHandle) closesocket(raw(handle_));
}

// Windows takes these limits as a plain DWORD of milliseconds, not as a timeval; zero means no
// limit.
bool TcpStream::set_timeouts(std::chrono::milliseconds timeout) {
  DWORD ms = static_cast<DWORD>(timeout.count());
  const char* value = reinterpret_cast<const char*>(&ms);
  bool ok = setsockopt(raw(handle_), SOL_SOCKET, SO_RCVTIMEO, value, sizeof ms) == 0;
  return setsockopt(raw(handle_), SOL_SOCKET, SO_SNDTIMEO, value, sizeof ms) == 0 && ok;
}

bool TcpStream::send_all(std::string_view data) {
  while (!data.empty()) {
    // Winsock takes the length as an int, so a piece is at most 1 GiB: 3 GiB of data need at least
    // three calls. Whatever a call leaves unsent stays in `data` for the next round.
    int piece = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
    int n = send(raw(handle_), data.data(), piece, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads at most one piece, capped at 1 GiB to fit an int. 0 means that the peer closed its side,
// -1 an error or timeout.
long TcpStream::receive_once(unsigned char* buffer, size_t size) {
  int n =
      recv(raw(handle_), reinterpret_cast<char*>(buffer), size > (1u << 30) ? (1 << 30) : static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::nanoseconds timeout) {
  start_winsock();
  const sockaddr* target = raw_of(address);
  // Not inherited: a child (frpc) must not keep our connections open.
  SOCKET s = WSASocketW(target->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_socket_error();
  // Takes ownership at once, so that every failure below closes the socket.
  TcpStream stream(static_cast<NativeHandle>(s));
  // In blocking mode connect itself would wait, for as long as the system likes; now it returns at
  // once with WSAEWOULDBLOCK and the deadline governs.
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return last_socket_error();
  if (connect(s, target, static_cast<int>(address.length)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return last_socket_error();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return os_error(WSAETIMEDOUT);
      // A failed connect shows in the exception set, a completed one in the write set.
      fd_set writable, failed;
      // select overwrites both sets with its findings, so they are filled again each round.
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      // 2.5 seconds left become 2 seconds and 500000 microseconds. The rounding up above keeps a
      // tiny remainder from becoming zero.
      timeval tv{static_cast<long>(left.count() / 1'000'000), static_cast<long>(left.count() % 1'000'000)};
      int rc = select(0, nullptr, &writable, &failed, &tv);
      if (rc == SOCKET_ERROR) return last_socket_error();
      if (rc == 0) return os_error(WSAETIMEDOUT);
      // Looked at before the write set, so a failure is never taken for a connection.
      if (FD_ISSET(s, &failed)) {
        int err = 0;
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        // Falls back to a refused connection when the socket reports no code, so that the error
        // never carries code 0.
        return os_error(err != 0 ? err : WSAECONNREFUSED);
      }
      if (FD_ISSET(s, &writable)) break;
    }
  }
  // send_all and receive_once expect to wait; left non-blocking, they would fail whenever the
  // socket is not ready.
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  return stream;
}

// On Windows another socket could otherwise bind the same port by setting SO_REUSEADDR. The option
// has to be set before the socket is bound.
Status keep_port_to_itself(NativeHandle socket) {
  BOOL yes = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes) != 0)
    return os_error(WSAGetLastError());
  return ok_status();
}

}  // namespace qm::platform
