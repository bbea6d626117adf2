#include "platform/desktop.h"

namespace qm::platform {

// A Windows program started by the player always runs on the player's desktop.
bool has_graphical_desktop() { return true; }

}  // namespace qm::platform
