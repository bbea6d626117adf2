// Reads the kernel's own tables under /proc: no process is started.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "mc-core/platform/proctable.h"
#include "mc-core/base/system_text.h"

namespace qm::platform {
namespace {

// The file name of the process's program; its command name when the program's path is hidden
// (another user's process). Kernel threads have neither a program nor a name worth reading.
std::string program_name(int proc, const char* pid) {
  char target[4096];
  ssize_t n = ::readlinkat(proc, (std::string(pid) + "/exe").c_str(), target, sizeof target);
  if (n > 0) {
    std::string_view path(target, static_cast<size_t>(n));
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    return std::string(path.substr(path.rfind('/') + 1));
  }
  if (errno != EACCES && errno != EPERM) return "";
  // One read of a few bytes: a player's desktop has hundreds of other accounts' processes.
  char comm[64];
  int fd = ::openat(proc, (std::string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t got = ::read(fd, comm, sizeof comm);
  ::close(fd);
  if (got <= 0) return "";
  std::string_view name(comm, static_cast<size_t>(got));
  return std::string(name.substr(0, name.find('\n')));
}

// The whole of a small /proc file with plain reads: its process may end in the middle.
std::string read_small_file(int proc, const std::string& name) {
  std::string out;
  int fd = ::openat(proc, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The full path of the process's program; a file removed since the start keeps its old path.
std::optional<std::filesystem::path> program_path(int proc, const char* pid) {
  char target[4096];
  ssize_t n = ::readlinkat(proc, (std::string(pid) + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return std::nullopt;
  std::string_view path(target, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  return std::filesystem::path(std::string(path));
}

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot. The command name
// (field 2, in parentheses) may hold spaces and parentheses, so fields count from its last ')'.
uint64_t start_ticks(int proc, const char* pid) {
  std::string stat = read_small_file(proc, std::string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

template <class F>
void for_each_entry(const std::string& folder, F f) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) f(e->d_name);
  ::closedir(dir);
}

std::set<unsigned long> socket_inodes_of(const std::set<uint32_t>& pids) {
  std::set<unsigned long> inodes;
  for (uint32_t pid : pids) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for_each_entry(fds, [&](const char* name) {
      if (!parse_decimal_u32(name)) return;
      char target[64];
      ssize_t n = ::readlink((fds + name).c_str(), target, sizeof target - 1);
      if (n <= 8) return;
      target[n] = '\0';
      if (std::string_view(target, 8) == "socket:[") inodes.insert(std::strtoul(target + 8, nullptr, 10));
    });
  }
  return inodes;
}

// One listening TCP socket: its local port, inode and owner.
struct ListeningSocket {
  uint16_t port;
  unsigned long inode;
  uid_t owner;
};
using SocketVisitor = std::function<void(const ListeningSocket&)>;

// The listening TCP sockets of one address family, from the kernel's socket table through
// sock_diag, filtered by state in the kernel. False when the kernel refuses.
bool visit_listening_from_sock_diag(int family, const SocketVisitor& visit) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof message);
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = !ok; !done;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      visit({ntohs(diag->id.idiag_sport), diag->idiag_inode, static_cast<uid_t>(diag->idiag_uid)});
    }
  }
  ::close(fd);
  return ok;
}

// Rows of /proc/net/tcp and tcp6: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
void visit_listening_from_table(const char* table, const SocketVisitor& visit) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, timeout;
    unsigned long uid = 0, inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // 0A: listening
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    visit(
        {static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)), inode, static_cast<uid_t>(uid)});
  }
}

// Every listening TCP socket of both families. sock_diag reads the same table as
// /proc/net/tcp and tcp6, which the kernel renders whole on every read, but hands over only the
// listening rows; the text tables stay as the fallback.
void visit_listening_sockets(const SocketVisitor& visit) {
  if (!visit_listening_from_sock_diag(AF_INET, visit)) visit_listening_from_table("/proc/net/tcp", visit);
  if (!visit_listening_from_sock_diag(AF_INET6, visit)) visit_listening_from_table("/proc/net/tcp6", visit);
}

// The path /proc gives for the process's program, " (deleted)" included.
std::optional<std::string> exe_link(uint32_t process_id) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(process_id) + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace

std::set<uint32_t> java_process_ids() {
  std::set<uint32_t> pids;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return pids;
  for_each_entry("/proc", [&](const char* name) {
    std::optional<uint32_t> pid = parse_decimal_u32(name);
    if (!pid) return;
    std::string program = program_name(proc, name);
    if (same_image_name(program, "javaw") || same_image_name(program, "java")) pids.insert(*pid);
  });
  ::close(proc);
  return pids;
}

std::vector<std::vector<std::string>> own_java_command_lines() {
  std::vector<std::vector<std::string>> lines;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return lines;
  const uid_t self = ::geteuid();
  for_each_entry("/proc", [&](const char* name) {
    if (!parse_decimal_u32(name)) return;
    std::string program = program_name(proc, name);
    if (!same_image_name(program, "javaw") && !same_image_name(program, "java")) return;
    // /proc/PID belongs to the process's account.
    struct stat st {};
    if (::fstatat(proc, name, &st, 0) != 0 || st.st_uid != self) return;
    // Arguments end with a NUL each; a process that ended meanwhile reads as nothing.
    std::string cmdline = read_small_file(proc, std::string(name) + "/cmdline");
    if (cmdline.empty()) return;
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.emplace_back(cmdline, at, end - at);
      at = end + 1;
    }
    lines.push_back(std::move(args));
  });
  ::close(proc);
  return lines;
}

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> found;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return found;
  for_each_entry("/proc", [&](const char* name) {
    std::optional<uint32_t> pid = parse_decimal_u32(name);
    if (!pid) return;
    if (std::optional<std::filesystem::path> program = program_path(proc, name))
      found.push_back({*pid, std::move(*program), start_ticks(proc, name)});
  });
  ::close(proc);
  return found;
}

std::optional<std::filesystem::path> program_of(uint32_t process_id) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  std::optional<std::filesystem::path> program = program_path(proc, std::to_string(process_id).c_str());
  ::close(proc);
  return program;
}

uint32_t own_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<uint64_t> process_start_time(uint32_t process_id) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  uint64_t ticks = start_ticks(proc, std::to_string(process_id).c_str());
  ::close(proc);
  if (ticks == 0) return std::nullopt;
  return ticks;
}

std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids) {
  std::set<uint16_t> ports;
  std::set<unsigned long> inodes = socket_inodes_of(process_ids);
  if (inodes.empty()) return ports;
  // A socket handed to (or inherited by) the process from another account stays that account's.
  const uid_t self = ::geteuid();
  visit_listening_sockets([&](const ListeningSocket& s) {
    if (s.owner == self && inodes.count(s.inode)) ports.insert(s.port);
  });
  return ports;
}

PortHolder listening_port_holder(uint16_t port) {
  const uid_t self = ::geteuid();
  PortHolder holder = PortHolder::nobody;
  visit_listening_sockets([&](const ListeningSocket& s) {
    if (s.port != port || holder == PortHolder::another_account) return;
    holder = s.owner == self ? PortHolder::this_account : PortHolder::another_account;
  });
  return holder;
}

std::optional<bool> process_started_as(uint32_t process_id, const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  std::string cmdline = read_small_file(proc, std::to_string(process_id) + "/cmdline");
  ::close(proc);
  std::string expected = program.string() + '\0';
  for (const std::string& a : args) expected += a + '\0';
  return cmdline == expected;
}

bool process_runs_file(uint32_t process_id, const std::filesystem::path& file) {
  // The link names the file the process was started from; stat through it reaches that very
  // file even when another has taken its name since.
  std::optional<std::string> link = exe_link(process_id);
  if (!link || link->ends_with(" (deleted)")) return false;
  struct stat running, named;
  if (::stat(("/proc/" + std::to_string(process_id) + "/exe").c_str(), &running) != 0) return false;
  if (::stat(file.c_str(), &named) != 0) return false;
  return running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

}  // namespace qm::platform
