// The data folder of a Windows account whose path is too long for a program's working folder:
// the player is told so before anything is fetched or started.
#include <gtest/gtest.h>

#include "tests/support/command_text.h"
#include "app/commands.h"
#include "mc-core/platform/env.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

std::filesystem::path folder_of(size_t units) {
  const std::wstring root = L"C:\\";
  return std::filesystem::path(root + std::wstring(units - root.size(), L'x'));
}

std::string refusal_for(const std::filesystem::path& folder) {
  return "数据文件夹的路径太长（最多 258 个字符），frpc 无法在其中启动：" + platform::path_to_utf8(folder) +
         "。请让 APPDATA 指向一个路径更短的文件夹";
}

TEST(DataFolder, APathLongerThanAWorkingFolderMayBeIsRefusedInThePlayersWords) {
  EXPECT_EQ(data_folder_refusal(folder_of(258)), std::nullopt);
  EXPECT_EQ(data_folder_refusal(folder_of(259)), refusal_for(folder_of(259)));
  EXPECT_EQ(data_folder_refusal(folder_of(400)), refusal_for(folder_of(400)));
}

TEST(DataFolder, SwitchingOnInATooLongDataFolderStartsNothing) {
  // APPDATA\quillmarsh-mc is 259 units.
  const std::filesystem::path appdata = folder_of(259 - std::string("\\quillmarsh-mc").size());
  test::ScopedEnv env("APPDATA", platform::path_to_utf8(appdata));
  ASSERT_EQ(data_dir().native().size(), 259u);
  const std::string refusal = refusal_for(data_dir());

  AppConfig c = default_config();
  c.token = "t";
  AppState state(c, data_dir() / "config.json");
  Result<std::string> on = test::dispatch_command_json(state, "set_enabled", R"({"on":true})");
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().message, refusal);
  EXPECT_FALSE(state.enabled.load());

  Result<platform::ChildProcess> started = start_client();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, refusal);
}

}  // namespace
}  // namespace qm
