// Whether a desktop is there to open a window on, per platform.
#pragma once

namespace qm::platform {

// POSIX: DISPLAY (X11) or WAYLAND_DISPLAY is set and not empty. Windows: always.
bool has_graphical_desktop();

// Lets another process bring its window to the front when this one asks it to: Windows gives
// the foreground only to the process the player last used, which is this one. POSIX: nothing
// to do (the window system decides alone).
void allow_foreground_handoff();

}  // namespace qm::platform
