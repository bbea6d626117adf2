/*
 * Gives the tests a loopback listener, environment changes and process checks through POSIX calls
 * and Linux's /proc. A listener takes its handle and port only once every setup step has worked,
 * so a failed one keeps the defaults that ok() reports as not ready. Accepted connections pass to
 * the TcpStream that is returned.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support.h"

namespace qm::test {

Listener::Listener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, which lets the system choose a free one. getsockname then
  // writes the chosen port over it, so it must follow bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (handle_ != platform::kNoHandle) ::close(static_cast<int>(handle_));
}

std::optional<platform::TcpStream> Listener::accept_within(std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return platform::TcpStream(fd);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
void set_env_ill_formed(const std::string& name) { ::setenv(name.c_str(), "a\xff\xfe", 1); }

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

int process_id_of_self() { return static_cast<int>(::getpid()); }

bool process_alive(int id) {
  // A zombie still answers kill(0); its state in /proc tells it apart.
  if (::kill(id, 0) != 0) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(id) + "/stat").c_str(), "r");
  if (!f) return false;
  char state = '?';
  // From "123 (node) S" the id and name are skipped without being counted, so one match means the
  // state was read. An unread state stays '?', which counts as alive.
  if (std::fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
  std::fclose(f);
  return state != 'Z' && state != 'X';
}

void kill_process(int id) { ::kill(id, SIGKILL); }

bool under_wine() { return false; }

std::string program_file_name(const std::string& stem) { return stem; }

}  // namespace qm::test
