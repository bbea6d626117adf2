#include "mc-core/platform/end_request.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <future>

#include "mc-core/platform/error.h"
#include "mc-core/platform/thread.h"

namespace qm::platform {
namespace {

// Windows ends the process once the session-end message or the console handler returns: they
// wait this long for the clean end, which ends the process before.
constexpr DWORD kCleanEndWaitMs = 5000;

std::function<void()>* g_end = nullptr;
std::atomic<bool> g_requested{false};

// The first request runs the end on a thread of its own; the caller then waits for the process
// to end. A later one ends it at once.
void request_end() {
  if (g_requested.exchange(true)) ExitProcess(1);
  try {
    start_detached_thread([] { (*g_end)(); });
  } catch (const std::system_error&) {
    (*g_end)();
  }
}

LRESULT CALLBACK session_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // nothing to save: the session may end
    case WM_ENDSESSION:
      if (wparam) {
        request_end();
        Sleep(kCleanEndWaitMs);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

BOOL WINAPI console_request(DWORD kind) {
  request_end();
  // Closing the console, a log-off or a shutdown end the process once this returns.
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) Sleep(kCleanEndWaitMs);
  return TRUE;
}

// A hidden top-level window: message-only windows hear nothing of the session's end.
void run_session_window(std::shared_ptr<std::promise<DWORD>> made) {
  WNDCLASSW type{};
  type.lpfnWndProc = session_window;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = kEndRequestWindowClass;
  HWND window = RegisterClassW(&type) ? CreateWindowExW(0, kEndRequestWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                                        nullptr, type.hInstance, nullptr)
                                      : nullptr;
  made->set_value(window ? 0 : GetLastError());
  if (!window) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

Status on_end_request(std::function<void()> end) {
  g_end = new std::function<void()>(std::move(end));  // used until the process ends
  auto made = std::make_shared<std::promise<DWORD>>();
  std::future<DWORD> window = made->get_future();
  try {
    start_detached_thread([made] { run_session_window(made); });
  } catch (const std::system_error& e) {
    return Error{e.what(), e.code()};
  }
  if (DWORD code = window.get(); code != 0) return os_error(static_cast<int>(code));
  // Only where the program has a console; without one there is nothing to hear.
  (void)SetConsoleCtrlHandler(console_request, TRUE);
  return ok_status();
}

}  // namespace qm::platform
