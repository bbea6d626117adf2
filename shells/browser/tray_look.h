// What the notification-area icon shows, from the status the page is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mc-core/platform/tray.h"
#include "app/status.h"

namespace qm {

// The status as far as the icon and the program's lifetime need it.
struct StatusGlance {
  bool enabled = false, frpc_running = false, tunnel_up = false;
  std::string headline;  // the state line the program wrote for the page

  bool operator==(const StatusGlance&) const = default;
};

StatusGlance glance_at_status(const RunStatus& status);

// The state line, as the page shows it above the message (the program writes it once for both).
std::string state_line(const StatusGlance& status);

// The tooltip is the program's name and the state line; the menu's middle entry does what the
// page's main button does.
platform::TrayLook tray_look(const StatusGlance& status);

}  // namespace qm
