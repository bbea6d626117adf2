// Wine's own notification area, as the tests read it: with no taskbar of the desktop's on the
// display, wine shows the icons in a small window of its own ("Wine System Tray"), one child
// window per icon, and one tooltip window that shows the line of the icon under the pointer.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qm::test {

// The icons' windows, in the order wine shows them.
inline std::vector<HWND> wine_tray_icons() {
  std::vector<HWND> icons;
  for (HWND tray = nullptr; (tray = ::FindWindowExW(nullptr, tray, L"__winex11_standalone_tray", nullptr));)
    for (HWND icon = nullptr; (icon = ::FindWindowExW(tray, icon, L"__winex11_tray_icon", nullptr));)
      icons.push_back(icon);
  return icons;
}

// The line the tooltip shows once the pointer rests on `icon`, as the player sees it; "" when
// none shows within about two seconds. Moves the pointer.
inline std::wstring wine_tray_tooltip(HWND icon) {
  RECT box{};
  if (!::GetWindowRect(icon, &box)) return L"";
  const int x = (box.left + box.right) / 2, y = (box.top + box.bottom) / 2;
  ::SetCursorPos(x + 200, y + 200);  // away first: a tooltip shown already goes
  ::Sleep(200);
  ::SetCursorPos(x, y);
  ::Sleep(50);
  ::SetCursorPos(x + 1, y);  // a move within the icon starts the tooltip's timer
  for (int tries = 0; tries < 40; ++tries) {
    ::Sleep(50);
    for (HWND tip = nullptr; (tip = ::FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr));) {
      if (!::IsWindowVisible(tip)) continue;
      wchar_t text[256] = L"";
      // A tooltip answers WM_GETTEXT with the line it shows, across processes too.
      ::SendMessageW(tip, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
      if (text[0]) return text;
    }
  }
  return L"";
}

}  // namespace qm::test
