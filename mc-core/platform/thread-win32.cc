#include "mc-core/platform/thread.h"

#include <system_error>

#include <windows.h>

namespace qm::platform {

namespace {

DWORD WINAPI run_work(void* given) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(given));
  (*work)();
  return 0;
}

}  // namespace

void start_detached_thread(std::function<void()> work) {
  auto held = std::make_unique<std::function<void()>>(std::move(work));
  HANDLE thread = ::CreateThread(nullptr, 0, run_work, held.get(), 0, nullptr);
  if (!thread) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
  held.release();  // the thread owns it now
  ::CloseHandle(thread);
}

}  // namespace qm::platform
