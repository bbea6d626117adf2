// The socket tables of Linux where only Linux sets the scene: a process kept from netlink.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <set>
#include <sstream>

#include "mc-core/platform/proctable.h"
#include "tests/support/support.h"

namespace qm {
namespace {

// From here on this process cannot open netlink sockets (sock_diag among them): socket() fails
// with EAFNOSUPPORT, as on a kernel built without sock_diag.
bool refuse_netlink_sockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

uint16_t listening_v6_loopback(int& fd) {
  fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin6_port);
}

std::string joined(const std::set<uint16_t>& ports) {
  std::ostringstream out;
  for (uint16_t p : ports) out << p << ' ';
  return out.str();
}

TEST(ListeningPorts, TheProcTextTablesServeWhenSockDiagIsNotThere) {
  // The child refuses itself netlink, then asks for its own listening ports: only the text
  // tables /proc/net/tcp and tcp6 can answer. It writes what it expected and what it got.
  int result[2], done[2];
  ASSERT_EQ(pipe(result), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    close(done[1]);
    test::Listener v4("127.0.0.1");
    int v6 = -1;
    uint16_t v6_port = listening_v6_loopback(v6);
    test::Listener other;  // a listening socket whose port is then closed: not in the answer
    other.release();
    int bound = socket(AF_INET, SOCK_STREAM, 0);  // bound but not listening
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(bound, reinterpret_cast<sockaddr*>(&any), sizeof any);
    int connected = socket(AF_INET, SOCK_STREAM, 0);  // an established connection to v4
    sockaddr_in to = any;
    to.sin_port = htons(v4.port());
    (void)connect(connected, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::string line;
    if (!v4.ok() || v6_port == 0) {
      line = "setup failed";
    } else if (!refuse_netlink_sockets()) {
      line = "seccomp refused";
    } else if (socket(AF_NETLINK, SOCK_DGRAM, 0) >= 0) {
      line = "netlink still open";
    } else {
      line =
          joined({v4.port(), v6_port}) + "|" + joined(platform::listening_ports_of({static_cast<uint32_t>(getpid())}));
    }
    (void)!::write(result[1], line.data(), line.size());
    close(result[1]);
    char byte;
    (void)!read(done[0], &byte, 1);  // the parent looks at the same sockets through sock_diag
    _exit(0);
  }
  close(result[1]);
  close(done[0]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
  close(result[0]);
  std::set<uint16_t> through_sock_diag = platform::listening_ports_of({static_cast<uint32_t>(pid)});
  close(done[1]);
  waitpid(pid, nullptr, 0);

  size_t bar = line.find('|');
  ASSERT_NE(bar, std::string::npos) << "the child could not run the check: " << line;
  EXPECT_EQ(line.substr(bar + 1), line.substr(0, bar)) << "the text tables missed a listening socket or gave another";
  EXPECT_EQ(joined(through_sock_diag), line.substr(0, bar)) << "sock_diag and the text tables disagree";
}

}  // namespace
}  // namespace qm
