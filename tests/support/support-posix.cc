/*
 * Gives the tests their sockets, environment access, process control and file helpers on Linux, by
 * system calls and by reading /proc. Listener and HeldPort each own one descriptor, set only once
 * every step of the setup has worked and closed when the object ends. The process helpers work on
 * plain ids: the id start_detached returns can be passed to process_alive, process_gone and
 * kill_process. Helpers for things that exist only on Windows answer with a fixed false, an empty
 * list or no action.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "mc-core/platform/error.h"
#include "mc-core/platform/process.h"
#include "tests/support/support.h"

namespace qm::test {

// A negative `backlog` binds the port without listening, so connections to it are refused. With
// `port` 0 the system picks a port, which getsockname reads back into port_.
Listener::Listener(const std::string& ip, int backlog, uint16_t port, bool share_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;  // a port just released by a test can be taken again at once
  // Not for a port that only stays closed: another socket could then bind it beside this one.
  if (backlog >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must come before bind, and each socket that shares the port has to set it too.
  if (share_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  // The order matters: the chain stops at the first failure, and the descriptor is closed there
  // since handle_ does not hold it yet.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { release(); }

// Forgetting the handle makes a second call, or the destructor after it, do nothing; closing the
// same number twice could close a descriptor opened in between.
void Listener::release() {
  if (handle_ != platform::kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = platform::kNoHandle;
}

// A time-out and a failed poll both give nullopt. A negative `wait` would block without limit, as
// poll defines it.
std::optional<platform::TcpStream> Listener::accept_within(std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  // accept4 sets close-on-exec in one step, so a program started by another thread cannot inherit
  // the connection and keep it open.
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return platform::TcpStream(fd);
}

HeldPort::HeldPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  port_ = ntohs(a.sin_port);
}

// Closes the port held so far before taking over the other's. Only handle_ marks ownership:
// `other` keeps its port_ number but no longer closes anything.
HeldPort& HeldPort::operator=(HeldPort&& other) noexcept {
  if (this != &other) {
    if (handle_ != platform::kNoHandle) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    port_ = other.port_;
    other.handle_ = platform::kNoHandle;
  }
  return *this;
}

HeldPort::~HeldPort() {
  if (handle_ != platform::kNoHandle) ::close(static_cast<int>(handle_));
}

// No value removes the variable, while an empty string sets it to empty; get_env tells the two
// apart.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// The bytes 0xff and 0xfe never occur in UTF-8, so the value cannot be read as valid text.
void set_env_ill_formed(const std::string& name) { ::setenv(name.c_str(), "a\xff\xfe", 1); }

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

int process_id_of_self() { return static_cast<int>(::getpid()); }

// The kernel lists one entry per thread, the calling one included. An error ends the loop, so a
// folder that cannot be opened gives 0.
int threads_of_this_process() {
  std::error_code e;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", e);
       !e && it != std::filesystem::directory_iterator(); it.increment(e))
    ++n;
  return n;
}

bool process_alive(int id) {
  // A zombie still answers kill(0); its state in /proc tells it apart.
  if (::kill(id, 0) != 0) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(id) + "/stat").c_str(), "r");
  // The process may be reaped between the kill above and this open, so a missing file means it has
  // ended.
  if (!f) return false;
  char state = '?';
  if (std::fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
  std::fclose(f);
  return state != 'Z' && state != 'X';
}

void kill_process(int id) { ::kill(id, SIGKILL); }

int start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The shell text holds only placeholders: two arguments give "$0" "$1" "$2". The real values
  // travel as positional parameters, so spaces and quotes in them need no escaping.
  std::string command = "\"$0\"";
  for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
  // The redirections keep the program from holding the pipe through which the shell's output is
  // read. The shell prints the id and exits, so the program is no child of the test.
  std::vector<std::string> shell_args = {"-c", command + " </dev/null >/dev/null 2>&1 & echo $!", program.string()};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  std::optional<std::string> out = platform::run_and_capture("sh", shell_args);
  return out ? std::atoi(out->c_str()) : -1;
}

// Stricter than !process_alive: a zombie still has its folder in /proc, so it is not gone until it
// has been reaped.
bool process_gone(int id) { return !std::filesystem::exists("/proc/" + std::to_string(id)); }

std::vector<int> processes_running(const std::filesystem::path& program) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::error_code ec;
    // Reading the link fails for kernel threads and for processes of other users; they are
    // skipped. The comparison is with the resolved path, so a `program` reached through a symbolic
    // link does not match.
    auto exe = std::filesystem::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
    if (ec || exe != program) continue;
    int id = std::atoi(e->d_name);
    if (process_alive(id)) found.push_back(id);
  }
  ::closedir(proc);
  return found;
}

bool enter_job_that_ends_its_processes(bool) { return false; }

bool under_wine() { return false; }

void bring_up_desktop() {}

std::string program_file_name(const std::string& stem) { return stem; }

// getsid gives -1 for a process that does not exist, so the answer is then false, not nullopt.
std::optional<bool> leads_its_own_session(int id) { return ::getsid(id) == id; }

// Ends by itself after 60 seconds, so a copy that a failed test leaves behind does not stay.
LingeringProgram lingering_program() { return {"/bin/sleep", {"60"}}; }
LingeringProgram quick_program() { return {"/bin/true", {}}; }

// On POSIX the values of std::errc are the errno numbers, so the cast is enough.
Error system_error_of(std::errc condition) { return platform::os_error(static_cast<int>(condition)); }

std::vector<std::pair<std::string, Error>> security_software_errors() { return {}; }

bool make_named_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::optional<unsigned> file_mode(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permissions with the setuid, setgid and sticky bits: 0100600
  // becomes 0600.
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::string host_path(const std::filesystem::path& path) { return path.string(); }

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating null; the byte 10 gives "0a", so the result is always 64
  // characters.
  char pair[3];
  for (unsigned char c : digest) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

}  // namespace qm::test
