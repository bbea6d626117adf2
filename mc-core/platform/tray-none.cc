#include "mc-core/platform/tray.h"

namespace qm::platform {

Result<std::unique_ptr<TrayIcon>> make_tray_icon(const TrayLook&, TrayIcon::OnCommand) {
  return Error{"this system has no notification-area icon of this program's kind"};
}

}  // namespace qm::platform
