#include "mc-core/platform/desktop.h"

#include "mc-core/platform/error.h"

#include "mc-core/platform/env.h"

namespace qm::platform {

bool has_graphical_desktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    std::optional<std::string> value = env_var(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

void allow_foreground_handoff() {}

}  // namespace qm::platform
