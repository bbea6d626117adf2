// What POSIX alone has of the environment's rules: the XDG and home fallbacks, and backslashes
// that are part of a name.
#include <gtest/gtest.h>

#include "mc-core/platform/env.h"
#include "tests/support/support.h"

namespace qm {
namespace {

TEST(PosixEnvironment, TheUserDataRootIsXdgDataHomeElseTheHomesShareFolder) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::filesystem::path> root;
  };
  const std::vector<Case> cases = {
      {"/x", "/h", std::filesystem::path("/x")},
      {"", "/h", std::filesystem::path("/h/.local/share")},
      {std::nullopt, "/h", std::filesystem::path("/h/.local/share")},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  const std::optional<std::string> xdg = test::get_env("XDG_DATA_HOME"), home = test::get_env("HOME");
  for (const Case& c : cases) {
    test::set_env("XDG_DATA_HOME", c.xdg);
    test::set_env("HOME", c.home);
    EXPECT_EQ(platform::user_data_root(), c.root);
  }
  test::set_env("XDG_DATA_HOME", xdg);
  test::set_env("HOME", home);
}

TEST(PosixEnvironment, ABackslashIsPartOfAName) {
  EXPECT_EQ(platform::path_to_utf8_forward_slashes("/data/a\\b/frpc.log"), "/data/a\\b/frpc.log");
}

}  // namespace
}  // namespace qm
