// The real program in its real window under Xvfb, driven through WebDriver: real clicks and
// keystrokes on the page the program serves.
#include <gtest/gtest.h>

#include "config.h"
#include "http_server.h"
#include "platform/process.h"
#include "proc_support.h"
#include "test_support.h"
#include "webdriver.h"

namespace qm {
namespace {

using nlohmann::json;

std::string program() { return QM_TEST_PROGRAM; }
std::string shot(const std::string& name) { return std::string(QM_TEST_SHOTS_DIR) + "/" + name + ".png"; }

class Window : public ::testing::Test {
 protected:
  Window() : appdata_("APPDATA", dir_.path().string()) {}
  std::filesystem::path config_file() const { return dir_ / "quillmarsh-mc" / "config.json"; }
  test::TempDir dir_;
  test::ScopedEnv appdata_;
};

TEST_F(Window, FirstRenderWithTheDefaults) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.screenshot(shot("first-start"));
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
  EXPECT_EQ(page.script("return document.getElementById('dot').className;"), "dot");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quillmarsh-mc")) << "nothing is written at start";
}

TEST_F(Window, SavingWithEveryFieldEmptyUsesTheDefaults) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  for (const char* field : {"#f-server", "#f-sport", "#f-rport", "#f-token"}) page.clear(field);
  ASSERT_TRUE(page.click_until_text("#save-btn", "#msg", "已保存设置"));
  Result<AppConfig> saved = decode_config(test::read_text(config_file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, (AppConfig{"", 7000, "", 25565, default_config().site, default_config().frpc_url}));
}

TEST_F(Window, TheMainButtonWithoutATokenWarns) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  ASSERT_TRUE(page.click_until_text("#main-btn", "#msg", "⚠ 请先在设置里填写 Token"));
  // The next status (every 2 s) replaces the warning; take the picture while it shows.
  for (int tries = 0; tries < 5; ++tries) {
    page.screenshot(shot("warning"));
    if (page.text("#msg") == "⚠ 请先在设置里填写 Token") break;
    page.click_until_text("#main-btn", "#msg", "⚠ 请先在设置里填写 Token");
  }
  EXPECT_EQ(page.text("#main-btn"), "▶ 一键开服");
  EXPECT_EQ(page.text("#state"), "未开服");
  EXPECT_TRUE(std::filesystem::exists(config_file())) << "the settings were saved first";
}

TEST_F(Window, TheAddressFollowsTheFields) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.clear("#f-server");
  page.type("#f-server", "mc.example.org");
  EXPECT_EQ(page.content("#addr"), "mc.example.org");
  page.clear("#f-rport");
  page.type("#f-rport", "25566");
  EXPECT_EQ(page.content("#addr"), "mc.example.org:25566");
  page.clear("#f-rport");
  EXPECT_EQ(page.content("#addr"), "mc.example.org") << "an empty player port: the saved 25565";
  page.clear("#f-server");
  EXPECT_EQ(page.content("#addr"), "frp.example.com") << "an empty server: the saved server";
  EXPECT_TRUE(page.click_until_text("#copy-btn", "#msg", "地址已复制"));
}

TEST_F(Window, ShowAndHideTheToken) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  auto type = [&] { return page.script("return document.getElementById('f-token').type;"); };
  EXPECT_EQ(type(), "password");
  page.click("#toggle-token");
  EXPECT_EQ(type(), "text");
  page.click("#toggle-token");
  EXPECT_EQ(type(), "password");
}

TEST_F(Window, ARejectedPortShowsNothingAndSavesNothing) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.clear("#f-sport");
  page.type("#f-sport", "7000.5");
  page.click("#save-btn");
  // Calls through the bridge are answered in order: once a later call is answered, the page has
  // had the refusal of its save.
  EXPECT_EQ(page.script("return window.__quillmarsh.invoke('status', {}).then(() => 'answered');"), "answered");
  // Nothing of the page's own: the line is empty, or holds the status's "已停止".
  std::string msg = page.text("#msg");
  EXPECT_TRUE(msg.empty() || msg == "已停止") << msg;
  EXPECT_EQ(page.script("return document.getElementById('f-sport').value;"), "7000.5") << "the field keeps its text";
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Window, ThePageCannotLeaveOrOpenWindows) {
  test::HttpServer outside;
  outside.answer("/", {200, "<html><script>window.__quillmarsh.invoke('set_enabled',{on:true})</script></html>"});
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const std::string home = page.url();
  EXPECT_EQ(home, "quillmarsh://app/index.html");
  page.script("location.href = arguments[0];", json::array({outside.url("/")}));
  page.script("window.open(arguments[0]);", json::array({outside.url("/")}));
  page.script("var f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);",
              json::array({outside.url("/")}));
  // The program decides each navigation when the page's process asks, and that process asks
  // before it posts anything later: a bridge call from a later task is answered once all three
  // were decided.
  EXPECT_EQ(page.script("return new Promise((done) => setTimeout(() => "
                        "window.__quillmarsh.invoke('status', {}).then(() => done('decided')), 0));"),
            "decided");
  EXPECT_EQ(page.url(), home);
  EXPECT_EQ(page.window_count(), 1u);
  EXPECT_TRUE(outside.requests().empty()) << "no outside page was ever loaded";
  EXPECT_EQ(page.text("#state"), "未开服");
}

}  // namespace
}  // namespace qm

namespace qm {
std::string_view embedded_page();
namespace {

// What the page shows before its first status, and that it is one self-contained document.
TEST(Page, FirstStateAndSelfContained) {
  std::string_view page = embedded_page();
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string_view::npos);
  EXPECT_NE(page.find("<div class=\"dot\" id=\"dot\"></div><div id=\"state\">准备中…</div>"), std::string_view::npos);
  EXPECT_NE(page.find("<div class=\"v\" id=\"lport\">—</div>"), std::string_view::npos);
  EXPECT_NE(page.find("<button id=\"main-btn\">▶ 一键开服</button>"), std::string_view::npos);
  EXPECT_NE(page.find("<div id=\"msg\"></div>"), std::string_view::npos);
  for (const char* outside : {"<link", "src=", "http://", "https://", "@import"})
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

std::string first_line(const std::optional<std::string>& output) {
  return output ? output->substr(0, output->find('\n')) : "";
}

TEST_F(Window, TheColumnTallerThanTheWindowScrollsWithTheWheel) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const std::string offset = "return String(Math.max(window.scrollY, document.body.scrollTop));";
  ASSERT_GT(page.script("return document.querySelector('.app').offsetHeight - window.innerHeight;").get<double>(), 0)
      << "the column fits the window: nothing to scroll";
  ASSERT_EQ(page.script(offset), "0");
  const std::string save_below = "return String(document.getElementById('save-btn').getBoundingClientRect().bottom > window.innerHeight);";
  ASSERT_EQ(page.script(save_below), "true") << "the save button starts below the window";
  // The wheel of a real pointer over the window, through the X server.
  std::vector<int> ours = test::processes_running(program());
  ASSERT_EQ(ours.size(), 1u);
  std::string window = first_line(platform::run_and_capture("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(ours[0])}));
  ASSERT_FALSE(window.empty());
  (void)platform::run_and_capture("xdotool", {"mousemove", "--window", window, "200", "300", "click", "--repeat", "10", "5"});
  EXPECT_TRUE(page.wait_script(save_below, "false")) << "the wheel did not bring the save button into the window";
  EXPECT_NE(page.script(offset), "0");
}

TEST_F(Window, AStatusThatRepeatsTheLastOneChangesNothingOnThePage) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#msg", "已停止"));
  // Count the statuses the page receives (a listener beside the page's own), and every change
  // to its document.
  page.script(R"JS(
    window.__seen = 0;
    window.__quillmarsh.listen('status', () => { window.__seen += 1; });
    window.__changes = [];
    new MutationObserver((records) => { window.__changes.push(...records); })
        .observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
  )JS");
  // Once one status has arrived the page shows what the supervisor says while off; the next
  // two (every 2 s) repeat it.
  ASSERT_TRUE(page.wait_script("return String(window.__seen >= 1);", "true"));
  page.script("window.__changes = []; window.__seen = 0;");
  ASSERT_TRUE(page.wait_script("return String(window.__seen >= 2);", "true", 10000));
  EXPECT_EQ(page.script("return window.__changes.map((r) => r.type + ' ' + (r.target.id || r.target.parentNode.id)).join(', ');"),
            "")
      << "an unchanged status rewrote these nodes";
  EXPECT_EQ(page.text("#msg"), "已停止");
}

}  // namespace
}  // namespace qm
