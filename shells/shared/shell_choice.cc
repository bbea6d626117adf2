#include "shells/shared/shell_choice.h"

namespace qm {

Result<ShellKind> choose_shell(bool window_built, const std::optional<std::string>& asked, bool display) {
  if (asked && *asked != "browser" && *asked != "window")
    return Error{std::string(kShellVariable) + " 只能是 \"browser\" 或 \"window\"，而不是 \"" + *asked + "\""};
  if (asked && *asked == "browser") return ShellKind::browser;
  return window_built && display ? ShellKind::window : ShellKind::browser;
}

}  // namespace qm
