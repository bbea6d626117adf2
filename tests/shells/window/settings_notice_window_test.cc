// What the player sees of a settings file that could not be read, in the real window.
#include <gtest/gtest.h>

#include "mc-core/config.h"
#include "mc-core/platform/env.h"
#include "tests/support/test_support.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

TEST(SettingsNoticeWindow, ToldUntilTheSaveThatKeepsTheOldFile) {
  test::DataFolder dir;
  const std::filesystem::path path = dir / "quillmarsh-mc" / "config.json";
  // The comma before the closing brace makes this invalid JSON, though each value in it is well
  // formed. Its server, "mine", differs from the one expected in the field below, so a partial
  // read would show.
  const std::string broken = R"({"server":"mine","server_port":7001,"token":"secret",})";
  test::write_text(path, broken);

  test::WebDriver page(QM_TEST_PROGRAM);
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const std::string data = platform::path_to_utf8(path);
  const std::string told = page.text("#notice");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason that follows the prefix is left unchecked.
  EXPECT_EQ(told.rfind("⚠ 设置文件 " + data + " 无法读取：", 0), 0u) << told;
  EXPECT_NE(told.find("保存设置时将保留为 " + data + ".broken。"), std::string::npos) << told;
  page.screenshot(std::string(QM_TEST_SHOTS_DIR) + "/settings-not-read.png");
  EXPECT_EQ(page.script("return document.getElementById('f-server').value;"), "frp.example.com");

  ASSERT_TRUE(page.click_until_text("#save-btn", "#msg", "已保存设置"));
  EXPECT_TRUE(page.wait_script("return String(document.getElementById('notice').hidden);", "true"));
  // Compared whole, so the player's token and even the stray comma must survive the save.
  EXPECT_EQ(test::read_text(dir / "quillmarsh-mc" / "config.json.broken"), broken);
  EXPECT_TRUE(decode_config(test::read_text(path)).ok());
}

}  // namespace
}  // namespace qm
