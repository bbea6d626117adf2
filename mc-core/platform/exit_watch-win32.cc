#include "mc-core/platform/exit_watch.h"

#include <windows.h>

#include <algorithm>

#include "mc-core/platform/error.h"

namespace qm::platform {

struct ExitWatch {
  HANDLE process = nullptr;    // signalled once the process has ended
  HANDLE interrupt = nullptr;  // an auto-reset event: one ring ends one wait
};

void ExitWatchCloser::operator()(ExitWatch* watch) const {
  if (watch->process) CloseHandle(watch->process);
  if (watch->interrupt) CloseHandle(watch->interrupt);
  delete watch;
}

Result<ExitWatchHandle> watch_process_exit(uint32_t process_id) {
  if (process_id == 0) return os_error(ERROR_INVALID_PARAMETER);  // the idle process
  ExitWatchHandle watch(new ExitWatch);
  watch->process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (!watch->process) return os_error(static_cast<int>(GetLastError()));
  // An ended process stays open to whoever holds a handle to it: it is not there to watch.
  if (WaitForSingleObject(watch->process, 0) == WAIT_OBJECT_0) return os_error(ERROR_INVALID_PARAMETER);
  watch->interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!watch->interrupt) return os_error(static_cast<int>(GetLastError()));
  return watch;
}

ExitWait wait_for_exit(ExitWatch& watch, std::chrono::milliseconds timeout) {
  HANDLE both[2] = {watch.process, watch.interrupt};
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  switch (WaitForMultipleObjects(2, both, FALSE, ms)) {
    case WAIT_OBJECT_0:
      return ExitWait::ended;
    case WAIT_OBJECT_0 + 1:
      return ExitWait::interrupted;
    default:
      return ExitWait::timed_out;
  }
}

void interrupt_exit_watch(ExitWatch& watch) { SetEvent(watch.interrupt); }

}  // namespace qm::platform
