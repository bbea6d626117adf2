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

#include "mc-core/config.h"
#include "tests/support/state_table.h"
#include "tests/support/test_support.h"
#include "tests/support/webdriver.h"

namespace qm::test {

// What the page shows, for the message of a wait that missed: the state line, the message, the
// main button, and a note that covers the page if one does.
inline std::string what_the_page_shows(WebDriver& page) {
  return page
      .script(
          "const t = (id) => { const e = document.getElementById(id); return e ? e.textContent : '(none)'; };"
          "return 'state: ' + t('state') + ' | msg: ' + t('msg') + ' | button: ' + t('main-btn') +"
          "  ' | covered: ' + (document.getElementById('ended') || document.getElementById('replaced') ?"
          "  document.body.lastChild.textContent : 'no');")
      .get<std::string>();
}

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
  EXPECT_EQ(page.script("return window.__checkupEvents;"), 12)
      << "each hop's row came pending first, then checked, as an event while it ran";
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
  EXPECT_TRUE(green.note.starts_with("体检完成")) << green.note;  // then when: "体检完成 · 刚刚"
  EXPECT_EQ(page.script("return document.getElementById('checkup-copy').hidden;"), false);
  page.screenshot(green_shot);

  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "▶ 一键开服")) << what_the_page_shows(page);
  page.clear("#f-token");
  page.type("#f-token", "not-the-token");
  ASSERT_TRUE(page.click_until_text("#save-btn", "#msg", "已保存设置")) << what_the_page_shows(page);
  PageCheckup failing = run_checkup_on_page(page);
  ASSERT_EQ(failing.rows.size(), titles.size()) << failing.rows.dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(failing.rows[i][0], "✅") << failing.rows[i].dump();
  EXPECT_EQ(failing.rows[3][0], "❌");
  EXPECT_EQ(failing.rows[3][2], "frps 拒绝了 Token（试连的 frpc，已结束）");
  EXPECT_EQ(failing.rows[3][4], "建议：Token 不对：向服主要正确的 Token，填到设置里");
  EXPECT_EQ(failing.rows[4][2], "没有检查：要先通过「登录」");
  EXPECT_TRUE(failing.note.starts_with("卡在「登录」")) << failing.note;
  page.screenshot(failing_shot);

  // Once the state has changed, the rows are of the past: they fade and say so, with when.
  const std::string pushed_and_noted = R"JS(
    window.__quillmarsh.__emit('status', arguments[0]);
    const rows = document.getElementById('checkup-rows');
    return [rows.classList.contains('stale'), document.getElementById('checkup-note').textContent];)JS";
  const StateCase other = state_table()[8];  // the world not found
  ASSERT_EQ(other.name, "world-not-found");
  EXPECT_EQ(page.script(pushed_and_noted, nlohmann::json::array({state_status(other)})),
            nlohmann::json::array({true, "这是状态变化之前（刚刚）的体检结果，请再体检一次"}));
}

// The browser's page gets its events on a stream of their own, apart from the answers: here
// every part of that stream is held back until the check-up's answer is in, and a while after,
// so that the answer comes first. The page still shows every hop's checked row (the login
// failing, as the settings left by the check above have it) and ends as it does otherwise.
inline void expect_the_checkup_to_wait_for_rows_that_come_after_its_answer(WebDriver& page) {
  page.script(R"JS(
    window.__checkupAnswered = false;
    const fetched = window.fetch;
    window.fetch = function (url, options) {
      const call = options && typeof options.body === 'string' && options.body.indexOf('"command":"checkup"') >= 0;
      return fetched.apply(this, arguments).then((response) => {
        if (call) response.clone().arrayBuffer().then(() => { window.__checkupAnswered = true; });
        return response;
      });
    };
    const read = ReadableStreamDefaultReader.prototype.read;
    ReadableStreamDefaultReader.prototype.read = function () {
      return read.call(this).then((part) => new Promise((resolve) => {
        const held = () => window.__checkupAnswered ? setTimeout(() => resolve(part), 100) : setTimeout(held, 20);
        held();
      }));
    };)JS");
  PageCheckup late = run_checkup_on_page(page);
  EXPECT_EQ(page.script("return window.__checkupAnswered;"), true);
  ASSERT_EQ(late.rows.size(), 6u) << late.rows.dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(late.rows[i][0], "✅") << late.rows[i].dump();
  EXPECT_EQ(late.rows[3][0], "❌") << late.rows[3].dump();
  EXPECT_EQ(late.rows[4][2], "没有检查：要先通过「登录」");
  EXPECT_TRUE(late.note.starts_with("卡在「登录」")) << late.note;
}

// What on the page is cut, overflows its card or makes the page scroll sideways, as a list of
// findings (none: everything fits). `cut_to_box`: ids of the boxes that cut their text by design
// (the message of the day); what lies inside them is theirs. An input scrolls its own text.
// `status`, when given, is pushed through the page's own event path first, in the same script:
// no status of the program's own comes in between.
inline nlohmann::json layout_faults(WebDriver& page, const nlohmann::json& status = nullptr,
                                    const std::vector<std::string>& cut_to_box = {"motd"}) {
  return page.script(R"JS(
    if (arguments[1]) window.__quillmarsh.__emit('status', arguments[1]);
    const cutToBox = arguments[0], faults = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push('the page is ' + doc.scrollWidth + ' px wide in ' + doc.clientWidth);
    const inCutBox = (el) => cutToBox.some((id) => { const b = document.getElementById(id); return b && b !== el && b.contains(el); });
    for (const card of document.querySelectorAll('.card')) {
      const c = card.getBoundingClientRect();
      if (c.left < 0 || c.right > doc.clientWidth) faults.push('card ' + (card.id || card.className) + ' beyond the window');
      for (const el of card.querySelectorAll('*')) {
        if (el.getClientRects().length === 0 || inCutBox(el)) continue;  // not shown, or cut by design
        const r = el.getBoundingClientRect(), style = getComputedStyle(el);
        const name = el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + el.className;
        if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5)
          faults.push(name + ' lies outside its card');
        // What holds no text (the light and its halo) cuts none.
        if (style.display === 'inline' || el.tagName === 'INPUT' || el.textContent === '') continue;
        if (style.textOverflow === 'ellipsis') faults.push(name + ' is cut with an ellipsis');
        if (el.scrollWidth > el.clientWidth + 1) faults.push(name + ' is ' + el.scrollWidth + ' px wide in ' + el.clientWidth);
        if (!cutToBox.includes(el.id) && style.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1)
          faults.push(name + ' is cut at ' + el.clientHeight + ' px of ' + el.scrollHeight);
      }
    }
    return faults;)JS",
                     nlohmann::json::array({cut_to_box, status}));
}

// Each state of the table, pushed as the program sends it: the page shows the story as told
// (headline, what happens, what to do, the words to copy), the light's look and the failure's
// colour, and nothing of an earlier state. A picture of each: `shot`STATE.png.
inline void expect_each_state_told(WebDriver& page, const std::string& shot) {
  const std::string push_and_look = R"JS(
    window.__quillmarsh.__emit('status', arguments[0]);
    const t = (id) => document.getElementById(id).textContent;
    const shown = (id) => !document.getElementById(id).hidden;
    return [t('state'), shown('msg-detail') ? t('msg-detail') : '', t('msg'), shown('words') ? t('msg-words') : '',
            document.getElementById('dot').className, document.getElementById('msg').classList.contains('fault'),
            document.querySelectorAll('#state *, #msg *, #msg-detail *, #msg-words *').length];)JS";
  auto look = [](const Story& s) {
    return nlohmann::json::array(
        {s.headline, s.detail, s.message, s.words,
         std::string("dot") + (s.light == Light::off ? "" : std::string(" ") + light_name(s.light)), s.fault, 0});
  };
  for (const StateCase& c : state_table()) {
    SCOPED_TRACE(c.name);
    const nlohmann::json status = state_status(c);
    EXPECT_EQ(page.script(push_and_look, nlohmann::json::array({status})), look(c.told));
    // The program's own statuses go on arriving: the picture is taken again until it shows the state.
    for (int tries = 0; tries < 5; ++tries) {
      page.script("window.__quillmarsh.__emit('status', arguments[0]);", nlohmann::json::array({status}));
      page.screenshot(shot + c.name + ".png");
      if (page.text("#state") == c.told.headline) break;
    }
  }
}

// At 420 × 620, whatever the player does lower on the page (the settings, the check-up), the
// state, the address and the main button stay in view: scrolled to the bottom, the compact bar
// shows them, and its button is the main button. A picture of each state scrolled so:
// `shot`STATE.png. The program's settings hold no token: the bar's button then warns instead of
// hosting.
inline void expect_the_state_to_stay_in_view(WebDriver& page, const std::string& shot) {
  page.set_window_size(420, 620);
  page.script("window.scrollTo(0, document.scrollingElement.scrollHeight);");
  const std::string in_view = R"JS(
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    const seen = (id) => { const b = r(id); return b.height > 0 && b.top >= 0 && b.bottom <= innerHeight; };
    const t = (id) => document.getElementById(id).textContent;
    if (document.getElementById('bar').hidden) return 'no bar';
    if (!seen('bar-state') || !seen('bar-addr') || !seen('bar-btn')) return 'the bar is not in view';
    if (t('bar-state') !== t('state')) return 'bar ' + t('bar-state') + ' / state ' + t('state');
    if (t('bar-addr') !== t('addr')) return 'bar ' + t('bar-addr') + ' / address ' + t('addr');
    if (t('bar-btn') !== t('main-btn')) return 'bar ' + t('bar-btn') + ' / button ' + t('main-btn');
    if (document.getElementById('dot').getBoundingClientRect().bottom > 0) return 'the page did not scroll';
    return 'in view';)JS";
  EXPECT_TRUE(page.wait_script(in_view, "in view", 3000)) << page.script(in_view).dump();
  for (const StateCase& c : state_table()) {
    SCOPED_TRACE(c.name);
    const nlohmann::json status = state_status(c);
    for (int tries = 0; tries < 5; ++tries) {
      page.script("window.__quillmarsh.__emit('status', arguments[0]);", nlohmann::json::array({status}));
      EXPECT_TRUE(page.wait_script(in_view, "in view", 3000)) << page.script(in_view).dump();
      page.screenshot(shot + c.name + ".png");
      if (page.text("#bar-state") == c.told.headline) break;
    }
  }
  // The bar's button is the main button: without a token it warns, and the warning is in view.
  const std::string warning = "⚠ 请先在设置里填写 Token";
  EXPECT_TRUE(page.click_until_text("#bar-btn", "#bar-msg", warning));
  EXPECT_EQ(page.text("#bar-btn"), "▶ 一键开服");
  page.script("window.scrollTo(0, 0);");
  EXPECT_TRUE(page.wait_script("return String(document.getElementById('bar').hidden);", "true", 3000))
      << "the bar goes once the status card is in view again";
}

// The guide opens from the page's header link, in Chinese, with every part a player needs, and
// closes again; `shot` is the picture of it open.
inline void expect_the_guide_to_open(WebDriver& page, const std::string& shot) {
  page.click("#guide-link");
  const std::string opened =
      "const g = document.getElementById('guide-body');"
      "return String(!document.getElementById('guide').hidden && g.querySelectorAll('h2, h3').length > 5);";
  ASSERT_TRUE(page.wait_script(opened, "true", 5000)) << page.text("#guide-body");
  const std::string text = page.script("return document.getElementById('guide-body').textContent;");
  for (const char* part : {"安装", "对局域网开放", "一键开服", "发给朋友", "复制邀请", "无法验证用户名", "版本不兼容",
                           "连接超时", "需要模组", "杀毒软件", "连接体检"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_EQ(page.script("return document.querySelectorAll('#guide-body img, #guide-body a, #guide-body b').length;"), 0)
      << "the guide is shown as text";
  page.screenshot(shot);
  page.click("#guide-close");
  EXPECT_TRUE(page.wait_script("return String(document.getElementById('guide').hidden);", "true", 3000));
}

// A 40-character host name: operators' names are often that long.
inline const std::string kLongHost = "mc-lan-tunnel-1.eu-central-1.example.org";

// The address a friend types is always whole: a 40-character host with a five-digit port, and
// with the game's default port (the address without it), at each width in `widths` (the
// window's own when empty). A picture of each: `shot`-long-port.png and `shot`-default-port.png.
inline void expect_the_whole_address(WebDriver& page, const std::string& shot, const std::vector<int>& widths = {}) {
  ASSERT_EQ(kLongHost.size(), 40u);
  struct Case {
    std::string port, shown, name;
  };
  const std::vector<Case> cases = {{"30001", kLongHost + ":30001", "-long-port"},
                                   {"25565", kLongHost, "-default-port"}};
  page.clear("#f-server");
  page.type("#f-server", kLongHost);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    page.clear("#f-rport");
    page.type("#f-rport", c.port);
    for (int width : widths.empty() ? std::vector<int>{0} : widths) {
      SCOPED_TRACE("width " + std::to_string(width));
      if (width) page.set_window_size(width, 620);
      EXPECT_EQ(page.content("#addr"), c.shown);
      EXPECT_EQ(page.text("#addr"), c.shown) << "what shows is the whole address, not an ellipsis";
      EXPECT_EQ(layout_faults(page), nlohmann::json::array());
      if (width == 0 || width == widths.front()) {
        page.script("document.querySelector('.addr-card').scrollIntoView({ block: 'center' });");
        page.screenshot(shot + c.name + ".png");
      }
    }
    // The copied address is the address, wrapped or not.
    EXPECT_TRUE(page.click_until_text("#copy-btn", "#msg", "地址已复制"));
  }
}

// A status pushed by a test, with the story the program tells of it (its message taken as said,
// a download failure's when it names one; frpc's problem from its kind and text).
inline nlohmann::json with_story(nlohmann::json s, const TunnelSettings& settings) {
  StoryFacts f{s["enabled"] == true, s["frpc_running"] == true, s["tunnel_up"] == true, !s["download"].is_null()};
  if (s["local_port"].is_number()) f.local_port = s["local_port"].get<uint16_t>();
  if (s["problem"].is_object()) {
    const std::string kind = s["problem"]["kind"];
    for (ProblemKind k : {ProblemKind::token_refused, ProblemKind::server_unreachable, ProblemKind::port_in_use,
                          ProblemKind::port_not_allowed, ProblemKind::port_unavailable, ProblemKind::proxy_exists})
      if (problem_kind_name(k) == kind) f.problem = ClientProblem{k, s["problem"]["text"]};
    if (!f.problem) f.problem = ClientProblem{ProblemKind::unknown, s["problem"]["text"]};
  }
  const std::string message = s["message"];
  const std::string failed = "下载 frpc 失败：";
  const Said said = message.starts_with(failed)
                        ? Said(Phase::download_failed, message, Error{message.substr(failed.size()), {}, message})
                        : Said(message);
  s["story"] = story_json(tell_story(f, said, settings));
  return s;
}

// The longest texts the program can show, each pushed as a status through the page's own event
// path: nothing is cut (the message of the day is cut to its box) and nothing makes the page
// scroll sideways. The settings are expected to name kLongHost with frps port 65535 and player
// port 30001. A picture of the fullest card under `shot`.
inline void expect_the_longest_texts_to_fit(WebDriver& page, const std::string& shot) {
  using nlohmann::json;
  const json base = {{"enabled", true},  {"local_port", 65535}, {"frpc_running", true}, {"tunnel_up", false},
                     {"message", ""},    {"rtt_ms", nullptr},   {"problem", nullptr},   {"notice", nullptr},
                     {"world", nullptr}, {"download", nullptr}};
  auto with = [&](json changes) {
    json s = base;
    s.update(changes);
    return s;
  };
  auto problem = [&](const char* kind, const std::string& text) {
    return with({{"problem", {{"kind", kind}, {"text", text}}}, {"message", "隧道未连通，120 秒后重试"}});
  };
  // A message of the day of 127 KiB: words of every length, Chinese, and a run without a space.
  std::string motd;
  while (motd.size() < 127 * 1024) motd += "欢迎来到我的生存世界 Welcome-to-the-world " + std::string(300, 'W') + "\n";
  json names = json::array();
  for (int i = 0; i < 12; ++i) names.push_back("Player_Name_" + std::to_string(1000 + i));  // 16 characters
  const json world = {{"motd", motd},     {"version", "Paper 1.21.1-R0.1-SNAPSHOT"},
                      {"online", 100000}, {"max", 100000},
                      {"players", names}, {"favicon", nullptr}};
  const std::string long_path = "C:\\Users\\" + std::string(60, 'p') + "\\AppData\\Roaming\\quillmarsh-mc\\config.json";
  std::vector<std::pair<std::string, json>> states = {
      {"the longest problem sentence",
       problem("proxy_exists", "[mc-java] start error: proxy [mc-java] already exists")},
      {"the frps server with the long host", problem("server_unreachable", "connect: connection refused")},
      {"the port problems", problem("port_unavailable", "[mc-java] start error: port unavailable")},
      {"frpc's own words without a space", problem("unknown", std::string(400, 'x'))},
      {"a notice of the settings file",
       with({{"notice", "设置文件 " + long_path + " 无法读取：第 1 行第 1 列不是有效的 JSON。"},
             {"message", "下载 frpc 失败：" + std::string(300, 'e')}})},
      {"the download", with({{"frpc_running", false},
                             {"message", "正在下载 frpc…"},
                             {"download", {{"done", 12582912}, {"total", 12582912}}}})},
      {"the world online",
       with({{"tunnel_up", true}, {"rtt_ms", 3000}, {"message", "运行中 · 本地端口 65535"}, {"world", world}})},
  };
  const std::string push = "window.__quillmarsh.__emit('status', arguments[0]);";
  for (auto& [what, status] : states) {
    SCOPED_TRACE(what);
    status = with_story(status, {kLongHost, 65535, "", 30001});
    EXPECT_EQ(layout_faults(page, status), json::array());
  }
  EXPECT_EQ(page.content("#world-names"),
            "Player_Name_1000、Player_Name_1001、Player_Name_1002、Player_Name_1003、"
            "Player_Name_1004、Player_Name_1005、Player_Name_1006、Player_Name_1007、"
            "Player_Name_1008、Player_Name_1009、Player_Name_1010、Player_Name_1011");
  EXPECT_EQ(page.content("#addr"), kLongHost + ":30001");
  // The program's own statuses go on arriving: the picture is taken again until it shows the world.
  for (int tries = 0; tries < 5; ++tries) {
    page.script(push, json::array({states.back().second}));
    page.screenshot(shot);
    if (page.text("#tun") == "在线 · 3000 ms") return;
  }
  ADD_FAILURE() << "no picture of the fullest card";
}

}  // namespace qm::test
