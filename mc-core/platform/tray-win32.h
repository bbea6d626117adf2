// How the notification-area icon meets the shell on Windows: what the shell sends to the
// icon's window, for the Win32 backend and for the tests that send the same.
#pragma once

#include <windows.h>

namespace qm::platform::tray_win32 {

// The icon's hidden window: a top-level window (a message-only one would miss the
// "TaskbarCreated" broadcast of a restarted taskbar).
inline constexpr const wchar_t* kWindowClass = L"quillmarsh MC notification icon";
// The one icon of the window.
inline constexpr UINT kIconId = 1;
// The shell's callback: wParam the icon's id, lParam the mouse message (WM_LBUTTONUP,
// WM_RBUTTONUP, WM_CONTEXTMENU), as it sends them to an icon of the first version.
inline constexpr UINT kCallbackMessage = WM_APP + 1;
// The menu's entries, as WM_COMMAND's wParam carries them: TrayCommand's order, from 1.
inline constexpr UINT kFirstCommand = 1;

}  // namespace qm::platform::tray_win32
