#include "mc-core/platform/net.h"
#include "mc-core/platform/backend.h"
#include "mc-core/platform/error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {
namespace {

SocketAddress from_raw(const sockaddr* raw, socklen_t len) {
  SocketAddress a;
  std::memcpy(a.storage.data(), raw, len);
  a.length = len;
  return a;
}

const sockaddr* raw_of(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(a.storage.data()); }

}  // namespace

// Never asks a name server: a text that is no address of the given family gives nothing. The port
// is stored in network byte order.
std::optional<SocketAddress> parse_ip_text(IpFamily family, const std::string& host, uint16_t port) {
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

// A failed lookup gives an empty list, without the reason. Asking for SOCK_STREAM keeps an address
// from being listed again for other socket types.
std::vector<SocketAddress> resolve_name(const std::string& host, uint16_t port) {
  std::vector<SocketAddress> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.push_back(from_raw(ai->ai_addr, ai->ai_addrlen));
  freeaddrinfo(list);
  return out;
}

std::vector<unsigned char> address_bytes(const SocketAddress& address) {
  const sockaddr* raw = raw_of(address);
  if (raw->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    auto* b = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
    return {b, b + 4};
  }
  if (raw->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
    auto* b = reinterpret_cast<const unsigned char*>(&v6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

std::string address_text(const SocketAddress& address) {
  const sockaddr* raw = raw_of(address);
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = raw->sa_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(raw)->sin_addr);
  if (inet_ntop(raw->sa_family, bytes, text, sizeof text) == nullptr) return "?";
  return text;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (handle_ >= 0) ::close(handle_);
}

// 1500 milliseconds become 1 second and 500000 microseconds. Zero means no limit to the system.
// The second option is set even when the first fails, and the result is true only if both worked.
bool TcpStream::set_timeouts(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  bool ok = ::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  return ::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 && ok;
}

// A single send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
// into an error instead of a SIGPIPE that would end the process. After false, part of the data may
// already have gone out.
bool TcpStream::send_all(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(handle_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Gives the bytes received, 0 when the peer has closed its side, or -1 on an error or timeout.
long TcpStream::receive_once(unsigned char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(handle_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

Result<TcpStream> tcp_connect(const SocketAddress& address, std::chrono::nanoseconds timeout) {
  const sockaddr* raw = raw_of(address);
  int fd = ::socket(raw->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  // Owns the descriptor from here on, so each early return below closes it.
  TcpStream stream(fd);
  if (::connect(fd, raw, address.length) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounded up, so that 0.4 milliseconds left still wait 1 instead of counting as expired.
      // Worked out afresh each round, so signals cannot stretch the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return os_error(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return os_error(errno);
      if (rc == 0) return os_error(ETIMEDOUT);
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return os_error(err);
      break;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return stream;
}

Status keep_port_to_itself(NativeHandle) {
  // A socket that sets neither SO_REUSEPORT nor SO_REUSEADDR shares its port with nobody.
  return ok_status();
}

}  // namespace qm::platform
