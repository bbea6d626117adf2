#include "mc-core/platform/process.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/spawn-posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern char** environ;

namespace qm::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// A normal exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143, as shells report it.
int exit_code_of(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status; }

// The pointers borrow from program and args, so both must outlive the spawn call. The closing null
// marks the end of the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A pidfd becomes readable when its process has ended; that works for any process, while
// waitid works only for children.
Result<bool> pidfd_ended(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    // Zero means the time ran out with the process still running. An interrupted poll starts over
    // with the full time-out, which is harmless for the 0 and -1 passed here.
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return os_error(errno);
  }
}

}  // namespace

void ChildProcess::release() {
  // This has to come before the close, since try_wait works through handle_.
  if (pid_ > 0 && !exit_code_) (void)try_wait();  // reap one that has ended: leave no zombie
  if (handle_ >= 0) ::close(handle_);
  handle_ = kNoHandle;
  pid_ = -1;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return std::optional<int>(*exit_code_);
  if (pid_ <= 0) return os_error(ECHILD);
  if (adopted_) {
    Result<bool> ended = pidfd_ended(handle_, 0);
    if (!ended) return ended.error();
    if (!*ended) return std::optional<int>();
    exit_code_ = kExitCodeUnknown;
    return std::optional<int>(*exit_code_);
  }
  // Zeroed because waitid with WNOHANG also returns 0 while the child runs; si_pid staying 0 is
  // what tells the two cases apart.
  siginfo_t info{};
  int rc = handle_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_), &info, WEXITED | WNOHANG)
                        : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  if (rc != 0) return os_error(errno);
  if (info.si_pid == 0) return std::optional<int>();
  exit_code_ = exit_code_of(info);
  return std::optional<int>(*exit_code_);
}

Result<ProcessWatch> ChildProcess::watch() const {
  if (handle_ < 0) return os_error(ENOSYS);  // no pidfd: only the id, which could be reused
  // The watch gets a descriptor of its own, so closing handle_ does not disturb a thread blocked
  // on it.
  int fd = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return ProcessWatch(fd);
}

ProcessWatch::~ProcessWatch() {
  if (handle_ >= 0) ::close(handle_);
}

void ProcessWatch::wait_for_end() { (void)pidfd_ended(handle_, -1); }

Status ChildProcess::terminate() {
  // Once reaped, the id may belong to somebody else: never signal it again.
  if (exit_code_ || pid_ <= 0) return os_error(ESRCH);
  int rc = handle_ >= 0 ? pidfd_send_signal(handle_, SIGKILL) : ::kill(pid_, SIGKILL);
  if (rc != 0) return os_error(errno);
  return ok_status();
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return os_error(ECHILD);
  if (adopted_) {
    Result<bool> ended = pidfd_ended(handle_, -1);
    if (!ended) return ended.error();
    exit_code_ = kExitCodeUnknown;
    return *exit_code_;
  }
  for (;;) {
    siginfo_t info{};
    int rc = handle_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_), &info, WEXITED)
                          : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    if (rc == 0) {
      exit_code_ = exit_code_of(info);
      return *exit_code_;
    }
    if (errno != EINTR) return os_error(errno);
  }
}

bool working_folder_fits(const std::filesystem::path&) { return true; }

namespace {

// fork and exec by hand, where posix_spawn cannot ask for the parent's death signal. Between the
// two the child calls only what is safe after a fork in a program with threads; everything it
// needs is made before. Why the exec failed comes back through a pipe closed by the exec.
Result<pid_t> start_tied_to_us(const StartOptions& options, const std::vector<char*>& argv) {
  const pid_t parent = ::getpid();
  const std::string folder = options.working_dir ? options.working_dir->string() : std::string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return os_error(e);
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the program ended before the death signal was asked for
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) fail(errno);
    if (options.output_to_null) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail(errno);
      if (null > 2) ::close(null);
    }
    ::syscall(SYS_close_range, 3u, ~0u,
              CLOSE_RANGE_CLOEXEC);  // none of ours goes with it (the report's end closes at exec)
    ::execve(argv[0], argv.data(), environ);
    fail(errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_error(e);
  }
  return pid;
}

// posix_spawn, with a session of its own: the terminal's Ctrl-C or hang-up reaches the
// program's process group and session, and the child is meant to outlive the program.
Result<pid_t> start_in_own_session(const StartOptions& options, const std::vector<char*>& argv) {
  FileActions fa;
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
  if (options.output_to_null) {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  SpawnAttributes sa;
  posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa.actions, &sa.attributes, argv.data(), environ);
  if (rc != 0) return os_error(rc);
  return pid;
}

}  // namespace

Result<ChildProcess> start_process(const StartOptions& options) {
  std::string program = options.program.string();
  std::vector<char*> argv = argv_of(program, options.args);
  Result<pid_t> pid = options.lifetime == ChildLifetime::ends_with_program ? start_tied_to_us(options, argv)
                                                                           : start_in_own_session(options, argv);
  if (!pid) return pid.error();
  ChildProcess child;
  child.pid_ = *pid;
  // The child is not reaped before we wait for it, so its id cannot be reused meanwhile;
  // pidfd_open after the start is therefore race-free.
  child.handle_ = pidfd_open(*pid);
  if (child.handle_ >= 0) ::fcntl(child.handle_, F_SETFD, FD_CLOEXEC);
  return child;
}

Result<ChildProcess> adopt_process(uint32_t process_id) {
  // Larger ids would turn negative as a pid_t.
  if (process_id == 0 || process_id > static_cast<uint32_t>(INT32_MAX)) return os_error(ESRCH);
  int fd = pidfd_open(static_cast<pid_t>(process_id));
  if (fd < 0) return os_error(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ChildProcess process;
  process.pid_ = static_cast<int>(process_id);
  process.handle_ = fd;
  process.adopted_ = true;
  return process;
}

std::optional<std::string> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child; the copies dup2 makes on 1 and 2 do
  // not carry the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err[1], 2);
  std::vector<char*> argv = argv_of(program, args);
  pid_t pid = -1;
  // Our writing ends are closed right after this, or the reads below would never see end of file.
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  std::string captured;
  // Both pipes are polled together: a child blocked on a full error pipe would otherwise never
  // finish its output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Error output is drained but not kept.
        if (p.fd == out[0]) captured.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        p.fd = -1;
        --open_streams;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  // Reaps the child; its status is dropped, so a program that fails still returns what it printed.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return captured;
}

}  // namespace qm::platform
