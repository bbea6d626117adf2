#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "bench/discovery_tools.h"
#include "mc-core/platform/process.h"

namespace qm::bench {

const char* usual_tools() { return "pgrep -x java and ss"; }

void run_usual_tools() {
  platform::run_and_capture("pgrep", {"-x", "java"});
  platform::run_and_capture("ss", {"-ltnpH"});
}

namespace {

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The socket inodes that the process's descriptors name ("socket:[N]").
void socket_inodes(const char* pid, std::vector<uint64_t>& inodes) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
  DIR* fds = ::opendir(path);
  if (fds == nullptr) return;
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char link[96], target[64];
    std::snprintf(link, sizeof link, "/proc/%s/fd/%s", pid, fd->d_name);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 9 || std::memcmp(target, "socket:[", 8) != 0) continue;
    target[n] = '\0';
    inodes.push_back(std::strtoull(target + 8, nullptr, 10));
  }
  ::closedir(fds);
}

// One dump of the family's listening TCP sockets: each one's inode, local port and owner.
void listening_sockets(int family, std::vector<inet_diag_msg>& out) {
  int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  if (::send(s, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    ::close(s);
    return;
  }
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = false; !done;) {
    ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      out.push_back(*static_cast<inet_diag_msg*>(NLMSG_DATA(h)));
    }
  }
  ::close(s);
}

}  // namespace

unsigned account_id() { return static_cast<unsigned>(::getuid()); }

std::optional<std::set<uint16_t>> minimal_java_ports() {
  std::vector<uint64_t> inodes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::set<uint16_t>{};
  while (dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
    ssize_t n = ::readlink(link, target, sizeof target);  // another account's: refused
    if (n <= 0) continue;
    std::string_view program(target, static_cast<size_t>(n));
    if (program.ends_with(" (deleted)")) program.remove_suffix(10);
    program = program.substr(program.rfind('/') + 1);
    if (program == "java" || program == "javaw") socket_inodes(entry->d_name, inodes);
  }
  ::closedir(proc);
  std::set<uint16_t> ports;
  if (inodes.empty()) return ports;
  std::vector<inet_diag_msg> sockets;
  listening_sockets(AF_INET, sockets);
  listening_sockets(AF_INET6, sockets);
  const uid_t me = ::getuid();
  for (const inet_diag_msg& m : sockets)
    if (m.idiag_uid == me)
      for (uint64_t inode : inodes)
        if (inode == m.idiag_inode) ports.insert(ntohs(m.id.idiag_sport));
  return ports;
}

}  // namespace qm::bench
