#include "shells/window/window_factory.h"

namespace qm {

bool window_shell_built() { return false; }

std::unique_ptr<Shell> make_window_shell(bool, InstanceLock*) { return nullptr; }

}  // namespace qm
