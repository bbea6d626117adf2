#include "mc-core/platform/desktop.h"

#include "mc-core/platform/error.h"

#include <windows.h>

namespace qm::platform {

// A Windows program started by the player always runs on the player's desktop.
bool has_graphical_desktop() { return true; }

void allow_foreground_handoff() { ::AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace qm::platform
