// An icon in the desktop's notification area, per platform: a short line shown when the
// pointer rests on it, a click that opens the program's page, and a menu of three commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mc-core/base/result.h"

namespace qm::platform {

enum class TrayCommand { open_page, toggle_hosting, quit };

// What the icon shows: the line under the pointer (cut to what the system shows, 127 UTF-16
// units on Windows) and the menu's three entries, in the order of TrayCommand.
struct TrayLook {
  std::string tooltip;
  std::string open_label, toggle_label, quit_label;

  bool operator==(const TrayLook&) const = default;
};

class TrayIcon {
 public:
  // Called on the icon's own thread, one command at a time: it must not wait for long.
  using OnCommand = std::function<void(TrayCommand)>;

  // Removes the icon.
  virtual ~TrayIcon() = default;
  // Any thread: the icon shows `look` from now on.
  virtual void show(const TrayLook& look) = 0;
};

// Puts the icon up. Windows: Shell_NotifyIconW; when the taskbar is not there yet (or starts
// again) the icon is put up as soon as it is. Elsewhere an error: no icon of this kind.
Result<std::unique_ptr<TrayIcon>> make_tray_icon(const TrayLook& look, TrayIcon::OnCommand on_command);

}  // namespace qm::platform
