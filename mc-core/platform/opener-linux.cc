#include "mc-core/platform/opener.h"

#include "mc-core/platform/error.h"
#include "mc-core/platform/spawn-posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace qm::platform {
namespace {

constexpr const char* kOpener = "xdg-open";

// True once `pid` has ended within `patience`; its exit status is then in `status`.
bool ended_within(pid_t pid, std::chrono::milliseconds patience, int& status) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, static_cast<int>(patience.count()))) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (rc == 0) return false;
  }
  // Ended (or no pidfd on this kernel: then wait for it in full).
  while (::waitpid(pid, &status, fd >= 0 ? WNOHANG : 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

Status open_in_browser(const std::filesystem::path& page_file, std::chrono::milliseconds patience) {
  FileActions fa;
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  SpawnAttributes sa;
  // A session of its own, so the browser it starts outlives the program; and SIGPIPE back to
  // its default (the program's web server ignores it, and ignored signals are inherited).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attributes, &defaults);
  posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  std::string program = kOpener;
  // An absolute path: xdg-open takes it as a file (never as an address or an option).
  std::error_code ec;
  std::string file = std::filesystem::absolute(page_file, ec).string();
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, kOpener, &fa.actions, &sa.attributes, argv, environ);
  if (rc != 0) {
    Error e = os_error(rc);
    e.message = std::string(kOpener) + " could not be started: " + e.message;
    return e;
  }
  int status = 0;
  if (!ended_within(pid, patience, status)) {
    // Still running: it has found a browser and waits for it. Reap it whenever it ends.
    try {
      std::thread([pid] {
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the opener stays a zombie until the program ends, which costs nothing else.
    }
    return ok_status();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
  if (WIFEXITED(status))
    return Error{std::string(kOpener) + " 找不到打开控制页的方式（退出码 " + std::to_string(WEXITSTATUS(status)) +
                 "）"};
  return Error{std::string(kOpener) + " 被信号 " + std::to_string(WTERMSIG(status)) + " 结束"};
}

}  // namespace qm::platform
