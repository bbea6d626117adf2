#include "mc-core/platform/end_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "mc-core/platform/error.h"
#include "mc-core/platform/thread.h"

namespace qm::platform {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number to a pipe: everything else happens on the
// thread that reads it.
int g_pipe_write = -1;
std::atomic<bool> g_requested{false};

void on_signal(int sig) {
  if (g_requested.exchange(true)) {  // a second request: the clean end takes too long
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

Status on_end_request(std::function<void()> end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  g_pipe_write = fds[1];
  const int read_end = fds[0];
  try {
    start_detached_thread([read_end, end = std::move(end)] {
      unsigned char byte = 0;
      while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
      }
      end();
    });
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error{e.what(), e.code()};
  }
  // Handlers, not a blocked mask: every program started later begins with the signals' default
  // actions (exec resets handlers, but would keep a mask).
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndSignals) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) != 0) return os_error(errno);
    if (before.sa_handler == SIG_IGN) continue;  // started to ignore it (nohup): it stays so
    if (::sigaction(sig, &action, nullptr) != 0) return os_error(errno);
  }
  return ok_status();
}

}  // namespace qm::platform
