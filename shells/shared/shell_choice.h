// Which shell shows the page: the window where one can be opened, else the page in the
// player's own browser.
#pragma once

#include <optional>
#include <string>

#include "mc-core/base/result.h"

namespace qm {

enum class ShellKind { window, browser };

// The environment variable that asks for a shell: "browser" or "window".
inline constexpr const char* kShellVariable = "QUILLMARSH_SHELL";

// The window when this build has one, a display is there and the browser was not asked for;
// else the browser. "window" asks for the default; any other value is refused.
Result<ShellKind> choose_shell(bool window_built, const std::optional<std::string>& asked, bool display);

}  // namespace qm
