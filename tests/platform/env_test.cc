/*
 * Checks the environment facility against the real process and file system: variables, the
 * program's own path, and the conversion of paths to and from UTF-8. The variable test changes the
 * process environment through the test helpers and unsets its variable at the end, so it leaves
 * nothing for later tests.
 */
#include "mc-core/platform/env.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/platform/helpers.h"
#include "tests/support/support.h"

namespace qm {
namespace {

TEST(Environment, VariablesArriveInUtf8WithNothingLost) {
  const std::string name = "QM_PLATFORM_TEST_VAR";
  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  // Unset and empty are separate cases: an empty variable must come back as an empty string, not
  // as nullopt.
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", ""}, Case{"plain", "C:\\Users\\x"},
                        Case{"Chinese and beyond the BMP", "玩家 的世界 \xF0\x9D\x84\x9E \xC3\xA9"}}) {
    SCOPED_TRACE(c.what);
    test::set_env(name, c.value);
    EXPECT_EQ(platform::env_var(name.c_str()), c.value);
  }
  test::set_env_ill_formed(name);
  EXPECT_EQ(platform::env_var(name.c_str()), std::nullopt) << "a value that is no valid Unicode counts as unset";
  test::set_env(name, std::nullopt);
}

TEST(Environment, TheExecutablePathIsThisProgram) {
  auto path = platform::executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  EXPECT_EQ(path->filename().string(), test::program_file_name("platform_tests"));
}

TEST(Environment, PathsRoundTripThroughUtf8AndNameRealFiles) {
  test::TempDir dir;
  for (const std::string name : {"plain.txt", "世界 存档.json", "\xF0\x9F\x8E\xAE game", "caf\xC3\xA9"}) {
    SCOPED_TRACE(name);
    std::filesystem::path path = platform::path_from_utf8(name);
    EXPECT_EQ(platform::path_to_utf8(path), name);
    std::ofstream(dir / path) << "x";
    bool found = false;
    // Lists the folder instead of opening the path again, since a wrong conversion applied both
    // times would still find the file.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (platform::path_to_utf8(entry.path().filename()) == name) found = true;
    EXPECT_TRUE(found) << "the file on disk carries the same name";
  }
}

TEST(Environment, ForwardSlashedPathsJoinFoldersWithSlashes) {
  // The / operator joins with the platform's own separator, a backslash on Windows, so the
  // expected text holds only if separators are converted.
  std::filesystem::path log = platform::path_from_utf8("数据") / "quillmarsh-mc" / "frpc.log";
  EXPECT_EQ(platform::path_to_utf8_forward_slashes(log), "数据/quillmarsh-mc/frpc.log");
  EXPECT_EQ(platform::path_to_utf8_forward_slashes(platform::path_from_utf8("")), "");
}

}  // namespace
}  // namespace qm
