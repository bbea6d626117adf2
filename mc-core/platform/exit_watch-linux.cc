#include "mc-core/platform/exit_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "mc-core/platform/error.h"

namespace qm::platform {

struct ExitWatch {
  int process = -1;    // a pidfd: readable once the process has ended
  int interrupt = -1;  // an eventfd: readable once interrupted
};

void ExitWatchCloser::operator()(ExitWatch* watch) const {
  if (watch->process >= 0) ::close(watch->process);
  if (watch->interrupt >= 0) ::close(watch->interrupt);
  delete watch;
}

Result<ExitWatchHandle> watch_process_exit(uint32_t process_id) {
  if (process_id == 0 || process_id > static_cast<uint32_t>(INT32_MAX)) return os_error(ESRCH);
  ExitWatchHandle watch(new ExitWatch);
  watch->process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0u));
  if (watch->process < 0) return os_error(errno);
  watch->interrupt = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->interrupt < 0) return os_error(errno);
  return watch;
}

ExitWait wait_for_exit(ExitWatch& watch, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{watch.process, POLLIN, 0}, {watch.interrupt, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int rc = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return ExitWait::timed_out;
    if (fds[0].revents != 0) return ExitWait::ended;
    uint64_t rings = 0;
    (void)!::read(watch.interrupt, &rings, sizeof rings);  // taken: the next wait waits again
    return ExitWait::interrupted;
  }
}

void interrupt_exit_watch(ExitWatch& watch) {
  const uint64_t one = 1;
  (void)!::write(watch.interrupt, &one, sizeof one);
}

}  // namespace qm::platform
