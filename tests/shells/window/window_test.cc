// The real program in its real window under Xvfb, driven through WebDriver: real clicks and
// keystrokes on the page the program serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "mc-core/checkup.h"
#include "mc-core/config.h"
#include "tests/support/http_test_server.h"
#include "mc-core/platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/page_checks.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using nlohmann::json;

std::string program() { return QM_TEST_PROGRAM; }
std::string shot(const std::string& name) { return std::string(QM_TEST_SHOTS_DIR) + "/" + name + ".png"; }

class Window : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return dir_ / "quillmarsh-mc" / "config.json"; }
  test::DataFolder dir_;
};

TEST_F(Window, FirstRenderWithTheDefaults) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.screenshot(shot("first-start"));
  test::expect_first_render_with_the_defaults(page);
  EXPECT_EQ(page.script("return document.getElementById('dot').className;"), "dot");
  test::expect_only_the_lock_in(dir_ / "quillmarsh-mc");
}

TEST_F(Window, TheGuideOpensFromThePage) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  test::expect_the_guide_to_open(page, shot("guide"));
}

TEST_F(Window, SavingWithEveryFieldEmptyUsesTheDefaults) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  test::expect_empty_fields_to_save_the_defaults(page, config_file());
}

TEST_F(Window, TheMainButtonWithoutATokenWarns) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  test::expect_the_main_button_without_a_token_to_warn(page, shot("warning"), config_file());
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
  // An IPv6 host in brackets with its port, the default one too: the check-up's report agrees.
  for (const auto& [host, port] :
       std::vector<std::pair<std::string, uint16_t>>{{"2001:db8::7", 30001}, {"::1", 25565}}) {
    SCOPED_TRACE(host);
    page.clear("#f-server");
    page.type("#f-server", host);
    page.clear("#f-rport");
    page.type("#f-rport", std::to_string(port));
    EXPECT_EQ(page.content("#addr"), "[" + host + "]:" + std::to_string(port));
    EXPECT_EQ(page.content("#addr"), friend_address(host, port));
  }
}

// The address a friend types is whole at the window's width, wrapped where it is long.
TEST_F(Window, TheAddressIsAlwaysWhole) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  test::expect_the_whole_address(page, std::string(QM_TEST_SHOTS_DIR) + "/address");
}

// The longest texts the program can show fit the 420 × 620 window.
TEST_F(Window, TheLongestTextsFitTheWindow) {
  const AppConfig settings{test::kLongHost, 65535, "secret", 30001, default_config().site, default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, config_file()).ok());
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_EQ(page.script("return [window.innerWidth, window.innerHeight];"), json::array({420, 620}));
  test::expect_the_longest_texts_to_fit(page, shot("longest-texts"));
}

// The set-up script carries the settings and a status: the page renders them while its document
// is still loading, before any call of its own could be answered.
TEST_F(Window, TheFirstRenderWaitsForNoCall) {
  const AppConfig settings{"first-look.example.org", 7001, "first-token", 30002, default_config().site,
                           default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, config_file()).ok());
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_EQ(page.script("const f = window.__quillmarsh.first;"
                        "const shown = performance.getEntriesByName('first-status')[0].startTime;"
                        "const loaded = performance.getEntriesByType('navigation')[0].domContentLoadedEventStart;"
                        "return [f.config.server, f.config.token_set, 'token' in f.config, f.status.enabled,"
                        "  shown <= loaded, document.documentElement.outerHTML.includes('first-token')];"),
            json::array({"first-look.example.org", true, false, false, true, false}));
  EXPECT_EQ(page.text("#cfg-hint"), "✅ 已自动读取配置，直接点「一键开服」即可");
  EXPECT_EQ(page.content("#addr"), "first-look.example.org:30002");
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

// A port the command would refuse, or a 0 that it would store, is refused by the page itself
// with the reason in the message line, before anything is sent: no settings file appears.
TEST_F(Window, PortsOutsideTheRangeAreRefusedBeforeSaving) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const std::string frps = "⚠ frps 端口必须是 1 到 65535 之间的整数",
                    players = "⚠ 玩家端口必须是 1 到 65535 之间的整数";
  struct Case {
    const char* field;
    const char* typed;
    const std::string& warning;
  };
  const std::vector<Case> cases = {
      {"#f-sport", "70000", frps}, {"#f-sport", "7000.5", frps},   {"#f-sport", "-5", frps},
      {"#f-sport", "0", frps},     {"#f-rport", "70000", players}, {"#f-rport", "1.5", players},
      {"#f-rport", "-5", players}, {"#f-rport", "0", players},
  };
  const std::string value = "return document.querySelector(arguments[0]).value;";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.typed);
    page.clear(c.field);
    page.type(c.field, c.typed);
    // The page's first answer to "status" (whose line is empty) may still be on its way on a
    // loaded machine and wipe the warning: clicked until the warning shows, as elsewhere.
    page.script("document.getElementById('msg').textContent = '';");
    EXPECT_TRUE(page.click_until_text("#save-btn", "#msg", c.warning)) << page.text("#msg");
    // The main button says the same and does not switch on.
    page.script("document.getElementById('msg').textContent = '';");
    EXPECT_TRUE(page.click_until_text("#main-btn", "#msg", c.warning)) << page.text("#msg");
    EXPECT_EQ(page.text("#main-btn"), "▶ 一键开服");
    EXPECT_EQ(page.script(value, json::array({c.field})), c.typed) << "the field keeps its text";
    EXPECT_FALSE(std::filesystem::exists(config_file())) << "nothing was sent";
    page.clear(c.field);
  }
  // Empty fields still mean the defaults, and a port in range is saved as typed.
  page.type("#f-sport", "1");
  page.type("#f-rport", "65535");
  ASSERT_TRUE(page.click_until_text("#save-btn", "#msg", "已保存设置"));
  Result<AppConfig> saved = decode_config(test::read_text(config_file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->server_port, 1);
  EXPECT_EQ(saved->remote_port, 65535);
  EXPECT_EQ(page.content("#addr"), "frp.example.com:65535");
}

// Sets the immutable flag on a file or folder: not even root can then change it. Cleared again
// at the end.
class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& path) : path_(path) { ok_ = set(true); }
  ~Immutable() { set(false); }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

TEST_F(Window, ASaveThatCannotBeWrittenSaysWhy) {
  const AppConfig settings{"mc.example.org", 7000, "secret", 25565, default_config().site, default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, config_file()).ok());
  const std::string before = test::read_text(config_file());
  Immutable file(config_file()), folder(config_file().parent_path());
  if (!file.ok() || !folder.ok()) GTEST_SKIP() << "this file system has no immutable flag";

  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.clear("#f-server");
  page.type("#f-server", "other.example.org");
  const std::string failed =
      "const m = document.getElementById('msg').textContent;"
      "return String(m.startsWith('⚠ 保存设置失败：') && m.includes('os error'));";
  page.click("#save-btn");
  EXPECT_TRUE(page.wait_script(failed, "true", 3000)) << page.text("#msg");
  page.script("document.getElementById('msg').textContent = '';");
  page.click("#main-btn");
  EXPECT_TRUE(page.wait_script(failed, "true", 3000)) << page.text("#msg");
  EXPECT_EQ(page.text("#main-btn"), "▶ 一键开服") << "hosting is not switched on";
  EXPECT_EQ(page.text("#state"), "未开服");
  EXPECT_EQ(page.script("return document.getElementById('f-server').value;"), "other.example.org");
  EXPECT_EQ(test::read_text(config_file()), before);
  page.screenshot(shot("save-failed"));
}

// Synthetic statuses, pushed through the page's own event path (the one the program's events
// take) into the real page in the real browser engine: each shows at once, as text.
TEST_F(Window, PushedStatusesShowAtOnceAsText) {
  // No token: the compact bar's button warns instead of hosting (at the end).
  const AppConfig settings{"mc.example.org", 7001, "", 30001, default_config().site, default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, config_file()).ok());
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const json base = {{"enabled", true},
                     {"local_port", 25566},
                     {"frpc_running", true},
                     {"tunnel_up", false},
                     {"message", "隧道启动中，本地端口 25566"},
                     {"rtt_ms", nullptr},
                     {"problem", nullptr},
                     {"notice", nullptr}};
  auto with = [&](json changes) {
    json s = base;
    s.update(changes);
    return s;
  };
  auto told = [&](json changes, const char* headline, const char* message) {
    json s = with(std::move(changes));
    s["story"] = story_json({Light::wait, headline, "", message, false, ""});
    return s;
  };
  struct Case {
    json status;
    std::string state, msg, tun;
  };
  const std::string connecting = "连接中…", online = "✅ 隧道在线，朋友能连了", running = "运行中 · 本地端口 25566";
  const std::vector<Case> cases = {
      {told({{"tunnel_up", true}, {"rtt_ms", 35}}, online.c_str(), running.c_str()), online, running, "在线 · 35 ms"},
      {told({{"tunnel_up", true}, {"rtt_ms", 0}}, online.c_str(), running.c_str()), online, running, "在线 · 0 ms"},
      {told({{"tunnel_up", true}}, online.c_str(), running.c_str()), online, running, "在线"},
      {told({{"tunnel_up", true}, {"rtt_ms", "35"}}, online.c_str(), running.c_str()), online, running, "在线"},
      {told({{"tunnel_up", false}, {"rtt_ms", 35}}, connecting.c_str(), "隧道启动中，本地端口 25566"), connecting,
       "隧道启动中，本地端口 25566", "连接中"},
      // Markup in a status stays text.
      {told(json::object(), "<img src=x onerror=\"document.title='owned'\">", "<b>bold</b>"),
       "<img src=x onerror=\"document.title='owned'\">", "<b>bold</b>", "连接中"},
      {told({{"enabled", false}, {"frpc_running", false}, {"local_port", nullptr}}, "未开服", "已停止"), "未开服",
       "已停止", "停止"},
  };
  const std::string push_and_look =
      "window.__quillmarsh.__emit('status', arguments[0]);"
      "const t = (id) => document.getElementById(id).textContent;"
      "return [t('state'), t('msg'), t('tun'), document.querySelectorAll('#msg *, #tun *, #state *').length];";
  for (const Case& c : cases) {
    json seen = page.script(push_and_look, json::array({c.status}));
    EXPECT_EQ(seen, json::array({c.state, c.msg, c.tun, 0})) << c.status.dump();
  }
  EXPECT_EQ(page.script("return document.title;"), "quillmarsh 我的世界 · 一键开服");

  // The round trip moves only when it changes visibly: noise of a few ms repaints nothing. Each
  // run of statuses is pushed by one script, so none of the program's own comes in between.
  const std::vector<std::pair<int, std::string>> trips = {
      {35, "在线 · 35 ms"},     {37, "在线 · 35 ms"},     {33, "在线 · 35 ms"},   {41, "在线 · 40 ms"},
      {120, "在线 · 120 ms"},   {124, "在线 · 120 ms"},   {131, "在线 · 130 ms"}, {1030, "在线 · 1000 ms"},
      {1080, "在线 · 1000 ms"}, {1160, "在线 · 1200 ms"}, {36, "在线 · 35 ms"},
  };
  json statuses = json::array(), shown = json::array();
  for (const auto& [rtt, text] : trips) {
    statuses.push_back(with({{"tunnel_up", true}, {"rtt_ms", rtt}}));
    shown.push_back(text);
  }
  EXPECT_EQ(page.script("return arguments[0].map((s) => {"
                        "  window.__quillmarsh.__emit('status', s);"
                        "  return document.getElementById('tun').textContent; });",
                        json::array({statuses})),
            shown);

  // A hidden page does no work: a status pushed meanwhile shows once the page is seen again.
  const std::string hide_push_show =
      "const t = (id) => document.getElementById(id).textContent;"
      "const hidden = (h) => Object.defineProperty(document, 'hidden', {configurable: true, get: () => h});"
      "window.__quillmarsh.__emit('status', arguments[0]);"
      "hidden(true);"
      "window.__quillmarsh.__emit('status', arguments[1]);"
      "const while_hidden = [t('msg'), t('tun')];"
      "hidden(false);"
      "document.dispatchEvent(new Event('visibilitychange'));"
      "return [while_hidden, [t('msg'), t('tun')]];";
  EXPECT_EQ(
      page.script(hide_push_show, json::array({told({{"tunnel_up", true}, {"rtt_ms", 35}}, online.c_str(), "seen"),
                                               told(json::object(), connecting.c_str(), "hidden news")})),
      json::array({json::array({"seen", "在线 · 35 ms"}), json::array({"hidden news", "连接中"})}));

  // Each state of the program as the player reads it, with its picture.
  test::expect_each_state_told(page, std::string(QM_TEST_SHOTS_DIR) + "/state-");
  test::expect_the_state_to_stay_in_view(page, std::string(QM_TEST_SHOTS_DIR) + "/scrolled-state-");
  for (int tries = 0; tries < 5; ++tries) {
    page.script("window.__quillmarsh.__emit('status', arguments[0]);", json::array({cases[0].status}));
    page.screenshot(shot("online-with-round-trip"));
    if (page.content("#tun") == cases[0].tun) break;
  }
}

// A message of the page's own stays until a status says something new: neither the same line
// again (statuses repeat every pass) nor an answer of `status`, which carries no message.
TEST_F(Window, APagesOwnMessageStaysUntilAStatusSaysSomethingNew) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const json stopped = {{"enabled", false},    {"local_port", nullptr}, {"frpc_running", false}, {"tunnel_up", false},
                        {"message", "已停止"}, {"rtt_ms", nullptr},     {"problem", nullptr},    {"notice", nullptr}};
  const std::string push_and_look =
      "window.__quillmarsh.__emit('status', arguments[0]); return document.getElementById('msg').textContent;";
  auto told = [](const json& s) { return test::with_story(s, test::state_table_settings()); };
  EXPECT_EQ(page.script(push_and_look, json::array({told(stopped)})), "已停止");
  const std::string warning = "⚠ 玩家端口必须是 1 到 65535 之间的整数";
  page.clear("#f-rport");
  page.type("#f-rport", "70000");
  page.click("#save-btn");
  ASSERT_TRUE(page.wait_text("#msg", warning, 3000)) << page.text("#msg");
  json answer = stopped;
  answer["message"] = "";
  EXPECT_EQ(page.script(push_and_look, json::array({told(stopped)})), warning) << "the same line again";
  EXPECT_EQ(page.script(push_and_look, json::array({told(answer)})), warning) << "an answer without a message";
  json news = stopped;
  news["message"] = "正在下载 frpc…";
  EXPECT_EQ(page.script(push_and_look, json::array({told(news)})), "正在下载 frpc…");
}

// Messages the bridge refuses before anything recursive touches them; the page gets the
// reason, and the program goes on answering.
TEST_F(Window, TooDeepOrTooLargeMessagesAreRefused) {
  test::WebDriver page(program());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  const std::string deeper = "控制页发来的消息嵌套超过 64 层";
  const std::string larger = "控制页发来的消息超过 1048576 字节";
  auto outcome = [&](const std::string& start) {
    page.script("window.__outcome = '';" + start);
    EXPECT_TRUE(page.wait_script("return String(window.__outcome !== '');", "true")) << start;
    return page.script("return window.__outcome;").get<std::string>();
  };
  // Through the page's own bridge: a message 65 levels deep is refused, one of 64 is answered.
  const std::string nested =
      "const nest = (n) => { let a = []; for (let i = 0; i < n; ++i) a = [a]; return a; };"
      "window.__quillmarsh.invoke('get_config', { deep: nest(arguments[0]) })"
      ".then(() => { window.__outcome = 'answered'; }, (e) => { window.__outcome = String(e); });";
  EXPECT_EQ(page.script("window.__outcome = '';" + nested, json::array({61})), nullptr);
  EXPECT_TRUE(page.wait_script("return window.__outcome;", "answered"));
  page.script("window.__outcome = '';" + nested, json::array({62}));
  EXPECT_TRUE(page.wait_script("return window.__outcome;", deeper));
  EXPECT_EQ(outcome("window.__quillmarsh.invoke('status', { big: 'x'.repeat(2 * 1024 * 1024) })"
                    ".then(() => { window.__outcome = 'answered'; }, (e) => { window.__outcome = String(e); });"),
            larger);
  // Straight to the message handler, as a hostile script would: 200,000 nested arrays.
  const std::string raw =
      "window.webkit.messageHandlers.quillmarsh.postMessage("
      "'{\"kind\":\"invoke\",\"command\":\"status\",\"args\":{\"a\":' + '['.repeat(200000) + ']'.repeat(200000) + '}}')"
      ".then((t) => { window.__outcome = JSON.parse(t).error; }, (e) => { window.__outcome = 'failed: ' + e; });";
  EXPECT_EQ(outcome(raw), deeper);
  EXPECT_EQ(outcome("window.__quillmarsh.invoke('get_config').then((c) => { window.__outcome = c.server; });"),
            "frp.example.com")
      << "the program is still there";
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
  EXPECT_NE(
      page.find("<div class=\"dot\" id=\"dot\"></div><div id=\"state\" elementtiming=\"first-status\">准备中…</div>"),
      std::string_view::npos);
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
  const std::string save_below =
      "return String(document.getElementById('save-btn').getBoundingClientRect().bottom > window.innerHeight);";
  ASSERT_EQ(page.script(save_below), "true") << "the save button starts below the window";
  // The wheel of a real pointer over the window, through the X server.
  std::vector<int> ours = test::processes_running(program());
  ASSERT_EQ(ours.size(), 1u);
  std::string window =
      first_line(platform::run_and_capture("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(ours[0])}));
  ASSERT_FALSE(window.empty());
  (void)platform::run_and_capture("xdotool",
                                  {"mousemove", "--window", window, "200", "300", "click", "--repeat", "10", "5"});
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
  EXPECT_EQ(
      page.script(
          "return window.__changes.map((r) => r.type + ' ' + (r.target.id || r.target.parentNode.id)).join(', ');"),
      "")
      << "an unchanged status rewrote these nodes";
  EXPECT_EQ(page.text("#msg"), "已停止");
}

}  // namespace
}  // namespace qm
