// The window shell, where this build has one (the build picks the file that defines these).
#pragma once

#include <memory>

#include "app/shell.h"
#include "shells/shared/single_instance.h"

namespace qm {

bool window_shell_built();
// Nothing when the build has no window.
std::unique_ptr<Shell> make_window_shell(bool automation, InstanceLock* lock);

}  // namespace qm
