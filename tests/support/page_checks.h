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

}  // namespace qm::test
