#include "shells/window/window_factory.h"
#include "shells/window/window_shell.h"

namespace qm {

bool window_shell_built() { return true; }

std::unique_ptr<Shell> make_window_shell(bool automation, InstanceLock* lock) {
  return std::make_unique<WindowShell>(automation, lock);
}

}  // namespace qm
