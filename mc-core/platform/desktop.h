// Whether a desktop is there to open a window on, per platform.
#pragma once

namespace qm::platform {

// POSIX: DISPLAY (X11) or WAYLAND_DISPLAY is set and not empty. Windows: always.
bool has_graphical_desktop();

}  // namespace qm::platform
