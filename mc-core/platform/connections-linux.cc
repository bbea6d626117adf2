#include "mc-core/platform/connections.h"
#include "mc-core/platform/error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

Result<size_t> cut_connections(const ChildProcess& process, uint16_t peer_port, uint16_t spared_local_port) {
  const NativeHandle pidfd = process.native_handle();
  if (pidfd == kNoHandle) return os_error(ESRCH);
  // The socket table of the process: its descriptors, each taken with pidfd_getfd (Linux 5.6;
  // allowed to the parent that may trace it). A shutdown acts on the socket both share.
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(process.id()) + "/fd", ec);
  if (ec) return os_error(ec.value());
  size_t cut = 0;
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
    if (peer && peer->port == peer_port && !(peer->loopback && peer->port == spared_local_port) &&
        shutdown(fd, SHUT_RDWR) == 0)
      ++cut;
    close(fd);
  }
  if (cut == 0 && refused != 0) return os_error(refused);
  return cut;
}

}  // namespace qm::platform
