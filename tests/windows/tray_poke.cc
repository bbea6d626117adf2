// Sends the program's notification-area icon what the shell sends it, from another process as
// the shell does:
//   tray_poke exists       exit 0 when the notification area holds the icon
//   tray_poke click        a click on the icon
//   tray_poke command N    the menu's entry N (1: open the page, 2: switch hosting, 3: quit)
//   tray_poke tooltips     rests the pointer on each icon of wine's notification area in turn
//                          and prints the line each one shows (UTF-8, one a line)
//   tray_poke end-session  what the system sends at a log-off to the program's session window:
//                          asks whether the session may end (exit 1 when refused), then ends it
// Exit 2 when the program's icon window (for end-session its session window) is not there.
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <cwchar>

#include <cstdio>
#include <string>

#include "mc-core/platform/end_request.h"
#include "mc-core/platform/text-win32.h"
#include "mc-core/platform/tray-win32.h"
#include "tests/windows/wine_tray.h"

using namespace qm::platform::tray_win32;

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 3;
  if (std::wcscmp(argv[1], L"end-session") == 0) {
    HWND session = ::FindWindowW(qm::platform::kEndRequestWindowClass, nullptr);
    if (!session) return 2;
    DWORD_PTR may_end = 0, ignored = 0;
    if (!::SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &may_end) ||
        !may_end)
      return 1;
    // The answer comes once the program has ended, or after its 5 s.
    ::SendMessageTimeoutW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &ignored);
    return 0;
  }
  HWND window = ::FindWindowW(kWindowClass, nullptr);
  if (!window) return 2;
  if (std::wcscmp(argv[1], L"exists") == 0) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    return ::Shell_NotifyIconW(NIM_MODIFY, &data) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"tooltips") == 0) {
    for (HWND icon : qm::test::wine_tray_icons())
      std::printf("%s\n", qm::platform::to_utf8(qm::test::wine_tray_tooltip(icon)).c_str());
    return 0;
  }
  if (std::wcscmp(argv[1], L"click") == 0)
    return ::PostMessageW(window, kCallbackMessage, kIconId, WM_LBUTTONUP) ? 0 : 1;
  if (std::wcscmp(argv[1], L"command") == 0 && argc == 3) {
    UINT entry = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
    return ::PostMessageW(window, WM_COMMAND, kFirstCommand + entry - 1, 0) ? 0 : 1;
  }
  return 3;
}
