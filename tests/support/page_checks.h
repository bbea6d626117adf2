// What the page shows and does alike in the window and in the browser: the checks that the
// tests of both shells share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config.h"
#include "test_support.h"
#include "webdriver.h"

namespace qm::test {

// The page's first render with the default settings.
inline void expect_first_render_with_the_defaults(WebDriver& page) {
  EXPECT_EQ(page.script("return document.title;"), "quillmarsh 我的世界 · 一键开服");
  EXPECT_EQ(page.script("return document.getElementById('f-server').value;"), "frp.example.com");
  EXPECT_EQ(page.script("return document.getElementById('f-sport').value;"), "7000");
  EXPECT_EQ(page.script("return document.getElementById('f-rport').value;"), "25565");
  EXPECT_EQ(page.script("return document.getElementById('f-token').value;"), "");
  EXPECT_EQ(page.text("#cfg-hint"), "Token 在服务器管理面板 → 开服向导里获取");
  EXPECT_EQ(page.content("#addr"), "frp.example.com");
  EXPECT_EQ(page.text("#main-btn"), "▶ 一键开服");
  EXPECT_EQ(page.text("#lport"), "—");
  EXPECT_EQ(page.text("#tun"), "停止");
}

// Nothing is written at start but the owner-only lock of the running copy.
// The data folder holds these files and nothing else, each owner-only.
inline void expect_only_private_files_in(const std::filesystem::path& data_folder, std::vector<std::string> expected) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(data_folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const std::string& name : expected)
    EXPECT_EQ(std::filesystem::status(data_folder / name).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
}

inline void expect_only_the_lock_in(const std::filesystem::path& data_folder) {
  expect_only_private_files_in(data_folder, {"instance.lock"});
}

// Every field emptied, then saved: the defaults are what the settings file holds.
inline void expect_empty_fields_to_save_the_defaults(WebDriver& page, const std::filesystem::path& config_file) {
  for (const char* field : {"#f-server", "#f-sport", "#f-rport", "#f-token"}) page.clear(field);
  ASSERT_TRUE(page.click_until_text("#save-btn", "#msg", "已保存设置"));
  Result<AppConfig> saved = decode_config(read_text(config_file));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, (AppConfig{"", 7000, "", 25565, default_config().site, default_config().frpc_url}));
}

// The main button without a token warns, after saving the settings, and does not switch on;
// `shot` is the picture of the warning.
inline void expect_the_main_button_without_a_token_to_warn(WebDriver& page, const std::string& shot,
                                                           const std::filesystem::path& config_file) {
  const std::string warning = "⚠ 请先在设置里填写 Token";
  ASSERT_TRUE(page.click_until_text("#main-btn", "#msg", warning));
  // A status that says something new may replace the warning: take the picture while it shows.
  for (int tries = 0; tries < 5; ++tries) {
    page.screenshot(shot);
    if (page.text("#msg") == warning) break;
    page.click_until_text("#main-btn", "#msg", warning);
  }
  EXPECT_EQ(page.text("#main-btn"), "▶ 一键开服");
  EXPECT_EQ(page.text("#state"), "未开服");
  EXPECT_TRUE(std::filesystem::exists(config_file)) << "the settings were saved first";
}

// The main button, then the world opened to the LAN as the game's log under `home` tells it: the
// page goes through "等待局域网端口…" to online within `online_within_ms`, with the world's port
// and a measured round trip.
inline void expect_the_main_button_to_host(WebDriver& page, const std::filesystem::path& home, uint16_t game_port,
                                           int online_within_ms) {
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "■ 停止开服"));
  ASSERT_TRUE(page.wait_text("#state", "等待局域网端口…"));
  write_text(home / ".minecraft" / "logs" / "latest.log",
             "[Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(game_port) + "\n");
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", online_within_ms)) << page.text("#msg");
  EXPECT_EQ(page.text("#lport"), std::to_string(game_port));
  EXPECT_TRUE(std::regex_match(page.text("#tun"), std::regex("在线 · [0-9]+ ms"))) << page.text("#tun");
}

// Clicks 连接体检 and waits until the check-up has ended: each row as the page shows it, as
// [mark, title, result, advice], and the line under the rows.
struct PageCheckup {
  nlohmann::json rows;
  std::string note;
};
inline PageCheckup run_checkup_on_page(WebDriver& page) {
  page.script(
      "window.__checkupEvents = 0;"
      "if (!window.__countingCheckup) window.__quillmarsh.listen('checkup', () => { window.__checkupEvents += 1; });"
      "window.__countingCheckup = true;");
  page.click("#checkup-btn");
  const std::string done =
      "const b = document.getElementById('checkup-btn');"
      "return b.disabled || document.getElementById('checkup-note').textContent === '最多需要 15 秒' ? 'running' : "
      "'done';";
  EXPECT_TRUE(page.wait_script(done, "done", 40000)) << "the check-up never ended";
  const nlohmann::json rows = page.script(
      "return [...document.querySelectorAll('#checkup-rows li')].map((li) =>"
      "  [...li.children].map((c) => c.textContent));");
  EXPECT_EQ(page.script("return window.__checkupEvents;"), 6) << "each row came as an event while it ran";
  return {rows, page.text("#checkup-note")};
}

// Hosting: every row green. Switched off with a token that frps refuses: the login row fails and
// says so, the rows before it green. Pictures of both.
inline void expect_the_checkup_green_then_failing_at_the_login(WebDriver& page, const std::string& green_shot,
                                                               const std::string& failing_shot) {
  const std::vector<std::string> titles = {"本地世界", "服务器地址", "frps 端口", "登录", "公网端口", "朋友那边"};
  PageCheckup green = run_checkup_on_page(page);
  ASSERT_EQ(green.rows.size(), titles.size()) << green.rows.dump();
  for (size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(green.rows[i][0], "✅") << green.rows[i].dump();
    EXPECT_EQ(green.rows[i][1], titles[i]);
  }
  EXPECT_EQ(green.note, "体检完成");
  EXPECT_EQ(page.script("return document.getElementById('checkup-copy').hidden;"), false);
  page.screenshot(green_shot);

  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "▶ 一键开服"));
  page.clear("#f-token");
  page.type("#f-token", "not-the-token");
  ASSERT_TRUE(page.click_until_text("#save-btn", "#msg", "已保存设置"));
  PageCheckup failing = run_checkup_on_page(page);
  ASSERT_EQ(failing.rows.size(), titles.size()) << failing.rows.dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(failing.rows[i][0], "✅") << failing.rows[i].dump();
  EXPECT_EQ(failing.rows[3][0], "❌");
  EXPECT_EQ(failing.rows[3][2], "frps 拒绝了 Token（试连的 frpc，已结束）");
  EXPECT_EQ(failing.rows[3][3], "建议：Token 不对：向服主要正确的 Token，填到设置里");
  EXPECT_EQ(failing.rows[4][2], "没有检查：要先通过「登录」");
  EXPECT_EQ(failing.note, "卡在「登录」");
  page.screenshot(failing_shot);
}

}  // namespace qm::test
