#include "mc-core/platform/connections.h"
#include "mc-core/platform/error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

namespace qm::platform {
namespace {

struct Peer {
  uint16_t port = 0;
  bool loopback = false;
};

// The peer of a connected TCP socket; nothing for anything else.
std::optional<Peer> tcp_peer(int fd) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return Peer{ntohs(v4->sin_port), (ntohl(v4->sin_addr.s_addr) >> 24) == 127};
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    const bool loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
                          (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
    return Peer{ntohs(v6->sin6_port), loopback};
  }
  return std::nullopt;
}

// Calls `each` with every established TCP connection of `process` to a peer on `peer_port`,
// except those to this machine's own `spared_local_port`; the count of those it took, or the
// reason none could be looked at.
template <typename Each>
Result<size_t> each_connection(const ChildProcess& process, uint16_t peer_port, uint16_t spared_local_port, Each each) {
  const NativeHandle pidfd = process.native_handle();
  if (pidfd == kNoHandle) return os_error(ESRCH);
  // The socket table of the process: its descriptors, each taken with pidfd_getfd (Linux 5.6;
  // allowed to the parent that may trace it). What is done acts on the socket both share.
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(process.id()) + "/fd", ec);
  if (ec) return os_error(ec.value());
  size_t taken = 0;
  int refused = 0;
  for (const auto& entry : fds) {
    std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || link.rfind("socket:", 0) != 0) continue;
    int target = 0;
    try {
      target = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) {
      refused = errno;
      continue;
    }
    std::optional<Peer> peer = tcp_peer(fd);
    if (peer && peer->port == peer_port && !(peer->loopback && peer->port == spared_local_port) && each(fd)) ++taken;
    close(fd);
  }
  if (taken == 0 && refused != 0) return os_error(refused);
  return taken;
}

}  // namespace

Result<size_t> cut_connections(const ChildProcess& process, uint16_t peer_port, uint16_t spared_local_port) {
  return each_connection(process, peer_port, spared_local_port, [](int fd) { return shutdown(fd, SHUT_RDWR) == 0; });
}

std::optional<std::chrono::milliseconds> last_received(const ChildProcess& process, uint16_t peer_port,
                                                       uint16_t spared_local_port) {
  std::optional<std::chrono::milliseconds> newest;
  (void)each_connection(process, peer_port, spared_local_port, [&](int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) return false;
    const std::chrono::milliseconds since(info.tcpi_last_data_recv);
    if (!newest || since < *newest) newest = since;
    return true;
  });
  return newest;
}

}  // namespace qm::platform
