// What Windows alone has of the environment's rules.
#include <gtest/gtest.h>

#include "mc-core/platform/env.h"
#include "tests/support/support.h"

namespace qm {
namespace {

// Sets the two variables that the POSIX lookup falls back on and expects them to be ignored here.
// Both are unset afterwards, not put back to earlier values.
TEST(WindowsEnvironment, NoUserDataRootBeyondAppdataAndUserprofile) {
  test::set_env("XDG_DATA_HOME", "C:\\x");
  test::set_env("HOME", "C:\\h");
  EXPECT_EQ(platform::user_data_root(), std::nullopt);
  test::set_env("XDG_DATA_HOME", std::nullopt);
  test::set_env("HOME", std::nullopt);
}

TEST(WindowsEnvironment, BackslashesBetweenFoldersBecomeSlashes) {
  // The wide literal becomes a path directly, so only the conversion to UTF-8 is tested.
  EXPECT_EQ(platform::path_to_utf8_forward_slashes(L"C:\\Users\\玩家\\AppData\\Roaming\\quillmarsh-mc\\frpc.log"),
            "C:/Users/玩家/AppData/Roaming/quillmarsh-mc/frpc.log");
}

}  // namespace
}  // namespace qm
