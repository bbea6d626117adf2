// Which shell the program opens: the window where it is built and a display is there, else the
// browser page; QUILLMARSH_SHELL asks for one.
#include "shells/shared/shell_choice.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ShellChoice, TheWindowWhereItCanOpenElseTheBrowser) {
  struct Case {
    bool built;
    std::optional<std::string> asked;
    bool display;
    std::optional<ShellKind> chosen;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, true, ShellKind::window},
      {true, std::nullopt, false, ShellKind::browser},
      {true, "browser", true, ShellKind::browser},
      {true, "window", true, ShellKind::window},
      {true, "window", false, ShellKind::browser},
      {false, std::nullopt, true, ShellKind::browser},
      {false, "window", true, ShellKind::browser},
      {true, "Browser", true, std::nullopt},
      {true, "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<ShellKind> chosen = choose_shell(c.built, c.asked, c.display);
    SCOPED_TRACE(c.asked.value_or("(unset)") + (c.built ? " built" : " not built") + (c.display ? " display" : ""));
    ASSERT_EQ(chosen.ok(), c.chosen.has_value());
    if (chosen)
      EXPECT_EQ(*chosen, *c.chosen);
    else
      EXPECT_EQ(chosen.error().message,
                "QUILLMARSH_SHELL 只能是 \"browser\" 或 \"window\"，而不是 \"" + *c.asked + "\"");
  }
}

}  // namespace
}  // namespace qm
