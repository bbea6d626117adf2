// The real program in the browser shell, its page in real Chromium: the page behaves as in the
// window, nothing but the page's own address can call a command, and one copy runs per player.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include <regex>

#include "tests/support/browser_support.h"
#include "mc-core/config.h"
#include "tests/support/http_test_server.h"
#include "tests/support/raw_http.h"
#include "shells/shared/single_instance.h"
#include "tests/support/page_checks.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string shot(const std::string& name) { return std::string(QM_TEST_SHOTS_DIR) + "/" + name + ".png"; }

// The page has had an answer of the program (its settings, asked for with its status).
constexpr const char* kSettingsAnswered =
    "return String(performance.getEntriesByType('resource').some((e) => e.name.endsWith('/call') && e.responseEnd > "
    "0));";
// The token field: what it holds, and what it says when empty.
constexpr const char* kTokenField = "const t = document.getElementById('f-token'); return [t.value, t.placeholder];";

class Browser : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_ / "quillmarsh-mc"; }
  std::filesystem::path config_file() const { return folder() / "config.json"; }
  std::filesystem::path page_file() const { return folder() / "page.html"; }

  // Starts a copy of the program; the `count`-th address the stand-in browser was given.
  std::unique_ptr<test::Helper> start_program(size_t count, std::string& address) {
    auto program = std::make_unique<test::Helper>(test::browser_program_argv(opener_));
    std::optional<std::string> opened = opener_.wait_for_address(count);
    EXPECT_TRUE(opened) << "the program opened no page: " << test::output_of(*program, 500);
    address = opened.value_or("");
    return program;
  }

  // The program, and its page in Chromium at the address it opened.
  void open_page() {
    program_ = start_program(1, address_);
    ASSERT_TRUE(test::parse_page_address(address_)) << address_;
    page_ = std::make_unique<test::WebDriver>(test::WebDriver::Chromium{profile_.path().string()});
    page_->navigate(address_);
    ASSERT_TRUE(page_->wait_text("#state", "未开服"));
  }

  // Settings whose every field the first look can show: the token only the live ones carry.
  void write_first_look_settings() {
    const AppConfig settings{"first-look.example.org", 7001, "first-token", 30002, default_config().site,
                             default_config().frpc_url};
    ASSERT_TRUE(write_config(settings, config_file()).ok());
  }

  test::DataFolder dir_;
  test::StandInBrowser opener_;
  test::TempDir profile_;
  std::unique_ptr<test::Helper> program_;
  std::string address_;
  std::unique_ptr<test::WebDriver> page_;
};

TEST_F(Browser, FirstRenderWithTheDefaults) {
  open_page();
  test::WebDriver& page = *page_;
  auto at = test::parse_page_address(address_);
  EXPECT_TRUE(std::regex_match(at->secret, std::regex("[0-9a-f]{64}"))) << "256 bits, in the fragment";
  page.screenshot(shot("browser-first-start"));
  test::expect_first_render_with_the_defaults(page);
  // The supervisor's statuses come down the event stream.
  EXPECT_TRUE(page.wait_text("#msg", "已停止"));
  // The lock, and the page file the browser was given instead of the address.
  test::expect_only_private_files_in(folder(), {"instance.lock", "page.html"});
  EXPECT_EQ(opener_.arguments(), std::vector<std::string>{page_file().string()});
  EXPECT_TRUE(page.click_until_text("#copy-btn", "#msg", "地址已复制"));
}

// The player's browser opens the page file: its form posts the secret, and the answer is the
// page with its first look (the settings without the token, a status), rendered while the
// document is still loading, before any call could be answered. Reloaded, it is a plain GET of
// the address again, which asks for all of it. Nobody without the secret gets any of it.
TEST_F(Browser, ThePageFileBringsTheFirstLookWithThePage) {
  ASSERT_NO_FATAL_FAILURE(write_first_look_settings());
  program_ = start_program(1, address_);
  test::WebDriver page(test::WebDriver::Chromium{profile_.path().string()});
  page.navigate("file://" + page_file().string());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_EQ(page.url(), address_) << "the page's own address, its secret in the fragment";
  const std::string first_render =
      "const f = window.__quillmarsh.first;"
      "const shown = performance.getEntriesByName('first-status')[0].startTime;"
      "const loaded = performance.getEntriesByType('navigation')[0].domContentLoadedEventStart;"
      "const answered = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/call'))"
      "  .map((e) => e.responseEnd);"
      "return [f && f.config.server, f && 'token' in f.config, shown <= loaded, answered.every((t) => shown < t),"
      "  document.documentElement.outerHTML.includes('first-token')];";
  EXPECT_EQ(page.script(first_render), json::array({"first-look.example.org", false, true, true, false}));
  EXPECT_EQ(page.content("#addr"), "first-look.example.org:30002");
  // The live settings never bring the token either: only that one is set.
  EXPECT_TRUE(page.wait_text("#msg", "已停止"));
  EXPECT_TRUE(page.wait_script(kSettingsAnswered, "true"));
  EXPECT_EQ(page.script(kTokenField), json::array({"", "已设置（不显示）；要换一个请在这里填写"}));
  EXPECT_EQ(page.text("#cfg-hint"), "✅ 已自动读取配置，直接点「一键开服」即可");
  page.screenshot(shot("browser-first-look"));

  page.script("location.reload();");
  ASSERT_TRUE(page.wait_script("return String(window.__quillmarsh && window.__quillmarsh.first);", "null"))
      << "the reload was not a plain GET";
  EXPECT_TRUE(page.wait_script(kSettingsAnswered, "true"));
  EXPECT_EQ(page.script(kTokenField), json::array({"", "已设置（不显示）；要换一个请在这里填写"}));
  EXPECT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_EQ(page.url(), address_);

  // Without the secret: the plain page, or a refusal; never the settings.
  const auto at = *test::parse_page_address(address_);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(at.port) + "\r\n";
  auto post = [&](const std::string& body) {
    return test::raw_request(at.port, "POST / HTTP/1.1\r\n" + host + "Origin: null\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  test::RawAnswer plain = test::raw_request(at.port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("var first = null;"), std::string::npos);
  test::RawAnswer guessed = post("secret=" + std::string(64, '0'));
  EXPECT_EQ(guessed.status, 403);
  test::RawAnswer proved = post("secret=" + at.secret);
  EXPECT_EQ(proved.status, 200);
  for (const test::RawAnswer* answer : {&plain, &guessed})
    EXPECT_EQ(answer->body.find("first-look.example.org"), std::string::npos) << answer->body.substr(0, 200);
  EXPECT_NE(proved.body.find("first-look.example.org"), std::string::npos);
  for (const test::RawAnswer* answer : {&plain, &guessed, &proved}) {
    EXPECT_EQ(answer->body.find("first-token"), std::string::npos);
    EXPECT_EQ(answer->body.find(at.secret), std::string::npos) << "the page never echoes the secret";
  }
}

// A page with its first look asks for nothing until that look is drawn. One opened where
// nobody sees it (a minimised window) draws nothing: it asks at once, and gets its settings and
// its event stream while it is still hidden.
TEST_F(Browser, APageOpenedOutOfSightAsksAtOnce) {
  ASSERT_NO_FATAL_FAILURE(write_first_look_settings());
  program_ = start_program(1, address_);
  test::WebDriver page(test::WebDriver::Chromium{profile_.path().string()});
  page.minimize();
  page.navigate("file://" + page_file().string());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_TRUE(page.wait_script(kSettingsAnswered, "true"));
  // A status pushed to a hidden page waits for the page to be seen; the stream carried it.
  page.script("window.__quillmarsh.listen('status', () => { window.__pushed = true; });");
  EXPECT_TRUE(page.wait_script("return String(window.__pushed === true);", "true", 15000));
  EXPECT_EQ(page.script("return document.visibilityState;"), "hidden");
}

// The address is whole at every width of the browser's window down to a phone's, and the
// longest texts fit the window's 420 × 620.
TEST_F(Browser, TheAddressIsAlwaysWholeAndTheLongestTextsFit) {
  const AppConfig settings{test::kLongHost, 65535, "secret", 30001, default_config().site, default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, config_file()).ok());
  open_page();
  test::WebDriver& page = *page_;
  test::expect_the_whole_address(page, std::string(QM_TEST_SHOTS_DIR) + "/browser-address", {420, 360, 320});
  page.set_window_size(420, 620);
  page.clear("#f-rport");
  page.type("#f-rport", "30001");
  test::expect_the_longest_texts_to_fit(page, shot("browser-longest-texts"));
}

TEST_F(Browser, TheGuideOpensFromThePage) {
  open_page();
  page_->set_window_size(420, 620);
  test::expect_the_guide_to_open(*page_, shot("browser-guide"));
}

// Each state of the program as the player reads it in the browser's page, with its picture.
TEST_F(Browser, EachStateIsToldAsTheProgramTellsIt) {
  open_page();
  page_->set_window_size(420, 620);
  test::expect_each_state_told(*page_, std::string(QM_TEST_SHOTS_DIR) + "/browser-state-");
  test::expect_the_state_to_stay_in_view(*page_, std::string(QM_TEST_SHOTS_DIR) + "/browser-scrolled-state-");
}

TEST_F(Browser, SavingWithEveryFieldEmptyUsesTheDefaults) {
  open_page();
  test::expect_empty_fields_to_save_the_defaults(*page_, config_file());
}

TEST_F(Browser, TheMainButtonWithoutATokenWarns) {
  open_page();
  test::expect_the_main_button_without_a_token_to_warn(*page_, shot("browser-warning"), config_file());
}

// The same refusals the window's bridge gives, through HTTP.
TEST_F(Browser, TooDeepOrTooLargeMessagesAreRefused) {
  open_page();
  test::WebDriver& page = *page_;
  const std::string nested =
      "const nest = (n) => { let a = []; for (let i = 0; i < n; ++i) a = [a]; return a; };"
      "window.__outcome = '';"
      "window.__quillmarsh.invoke('get_config', { deep: nest(arguments[0]) })"
      ".then(() => { window.__outcome = 'answered'; }, (e) => { window.__outcome = String(e); });";
  page.script(nested, json::array({61}));
  EXPECT_TRUE(page.wait_script("return window.__outcome;", "answered"));
  page.script(nested, json::array({62}));
  EXPECT_TRUE(page.wait_script("return window.__outcome;", "控制页发来的消息嵌套超过 64 层"));
  page.script(
      "window.__outcome = ''; window.__quillmarsh.invoke('status', { big: 'x'.repeat(2 * 1024 * 1024) })"
      ".then(() => { window.__outcome = 'answered'; }, (e) => { window.__outcome = String(e); });");
  EXPECT_TRUE(page.wait_script("return window.__outcome;", "控制页发来的消息超过 1048576 字节"));
  EXPECT_EQ(page.script("return window.__quillmarsh.invoke('get_config').then((c) => c.server);"), "frp.example.com");
}

// A page of another site on this machine tries every way a page has to reach the program: a
// plain cross-origin call, one with a made-up secret, one with the real secret (as if it had
// leaked), a call the browser sends without asking (no-cors), a form posted into a frame,
// the event stream, and framing the program's page to read it. Nothing gets through.
TEST_F(Browser, APageOfAnotherLoopbackSiteCannotCallACommand) {
  open_page();
  test::WebDriver& page = *page_;
  auto at = *test::parse_page_address(address_);
  const std::string target = "http://127.0.0.1:" + std::to_string(at.port);
  const std::string marker = R"({"kind":"invoke","command":"save_config","args":{"cfg":{"server":"attacker.example",)"
                             R"("server_port":7000,"token":"x","remote_port":25565}}})";
  test::HttpServer other;
  other.answer(
      "/",
      {200,
       "<!doctype html><title>other</title><body><script>\n"
       "window.results = {};\n"
       "const target = " +
           json(target).dump() + ", secret = " + json(at.secret).dump() + ", body = " + json(marker).dump() +
           ";\n"
           "function note(name, p) { return p.then((r) => r.text().then((t) => 'read ' + r.status + ' ' + t),"
           " (e) => 'failed: ' + e.name).then((v) => { window.results[name] = v; }); }\n"
           "const json = { 'Content-Type': 'application/json' };\n"
           "Promise.all([\n"
           " note('plain', fetch(target + '/call', { method: 'POST', body })),\n"
           " note('json', fetch(target + '/call', { method: 'POST', headers: json, body })),\n"
           " note('guessed', fetch(target + '/call', { method: 'POST', body,"
           " headers: { 'X-Quillmarsh-Secret': '0'.repeat(64) } })),\n"
           " note('leaked', fetch(target + '/call', { method: 'POST', body,"
           " headers: { 'Content-Type': 'application/json', 'X-Quillmarsh-Secret': secret } })),\n"
           " note('no-cors', fetch(target + '/call', { method: 'POST', mode: 'no-cors', body,"
           " headers: { 'X-Quillmarsh-Secret': secret } })),\n"
           " note('events', fetch(target + '/events', { headers: { 'X-Quillmarsh-Secret': secret } })),\n"
           " note('page', fetch(target + '/')),\n"
           "]).then(() => { window.done = true; });\n"
           "const frame = document.createElement('iframe'); frame.name = 'sink'; document.body.appendChild(frame);\n"
           "const form = document.createElement('form'); form.method = 'POST'; form.action = target + '/call';\n"
           "form.enctype = 'text/plain'; form.target = 'sink';\n"
           // A text/plain form sends NAME=VALUE: split so that the whole body is the call's JSON.
           "const field = document.createElement('input');\n"
           "field.name = body.slice(0, -1) + ',\"pad\":\"'; field.value = '\"}';\n"
           "form.appendChild(field); document.body.appendChild(form);\n"
           "frame.addEventListener('load', () => { window.posted = true; }); form.submit();\n"
           "const view = document.createElement('iframe'); view.src = target + '/#' + secret;\n"
           "document.body.appendChild(view);\n"
           "</script></body>"});
  page.new_tab();
  page.navigate(other.url("/"));
  ASSERT_TRUE(page.wait_script("return String(window.done === true);", "true"));
  json results = page.script("return window.results;");
  // The refusals carry no CORS headers, and Cross-Origin-Resource-Policy withholds even the
  // opaque answer of a no-cors call.
  for (const char* name : {"plain", "json", "guessed", "leaked", "no-cors", "events", "page"})
    EXPECT_EQ(results[name], "failed: TypeError") << name << ": " << results.dump();
  // The program's page in a frame of the other site is refused by the browser.
  EXPECT_EQ(page.script("try { return String(document.querySelector('iframe:last-of-type').contentDocument); }"
                        " catch (e) { return 'blocked'; }"),
            "null");
  ASSERT_TRUE(page.wait_script("return String(window.posted === true);", "true")) << "the form was answered";
  EXPECT_FALSE(std::filesystem::exists(config_file())) << "no command ran";

  // The program's own page was never disturbed and can still save.
  page.switch_to_window(page.window_handles()[0]);
  EXPECT_EQ(page.script("return window.__quillmarsh.invoke('get_config').then((c) => c.server);"), "frp.example.com");
  EXPECT_EQ(page.script("return window.__quillmarsh.invoke('save_config', { cfg: arguments[0] }).then(() => 'saved');",
                        json::array({json::parse(marker)["args"]["cfg"]})),
            "saved");
  EXPECT_TRUE(std::filesystem::exists(config_file()));
}

// A web site whose name its owner points at 127.0.0.1 (DNS rebinding): its page is this
// machine's address to the browser, so no browser rule keeps it from the program. Its Host
// gives it away: nothing is served to it, and its calls are refused.
TEST_F(Browser, AWebSiteWhoseNameLeadsHereGetsNothing) {
  program_ = start_program(1, address_);
  auto at = test::parse_page_address(address_);
  ASSERT_TRUE(at);
  test::WebDriver page(
      test::WebDriver::Chromium{profile_.path().string(), {"--host-resolver-rules=MAP rebound.test 127.0.0.1"}});
  page.navigate("http://rebound.test:" + std::to_string(at->port) + "/#" + at->secret);
  EXPECT_EQ(page.script("return document.body.innerText.trim();"), "refused: foreign host");
  EXPECT_EQ(page.script("return fetch('/call', { method: 'POST', headers: { 'X-Quillmarsh-Secret': arguments[0] },"
                        " body: '{\"kind\":\"invoke\",\"command\":\"set_enabled\",\"args\":{\"on\":false}}' })"
                        ".then((r) => r.status + ' ' + r.headers.get('Content-Type'));",
                        json::array({at->secret})),
            "403 text/plain; charset=utf-8");
}

// A page opened without its fragment (a typed address, a stale bookmark) can do nothing and
// says so.
TEST_F(Browser, APageWithoutTheSecretIsToldSo) {
  open_page();
  test::WebDriver& page = *page_;
  page.new_tab();
  page.navigate(address_.substr(0, address_.find('#')) + "#" + std::string(64, '0'));
  EXPECT_TRUE(page.wait_script("const n = document.getElementById('ended'); return n ? n.textContent : '';",
                               "这个页面的地址不完整或已过期，请重新启动 quillmarsh MC"));
  page.script("document.getElementById('f-token').value = 'x'; document.getElementById('save-btn').click();");
  EXPECT_TRUE(page.wait_script("return document.getElementById('msg').textContent;",
                               "⚠ 保存设置失败：这个页面的地址不完整或已过期，请重新启动 quillmarsh MC"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Browser, ASecondStartOpensANewPageOfTheRunningCopy) {
  open_page();
  test::WebDriver& page = *page_;
  std::string again;
  auto second = start_program(2, again);
  EXPECT_EQ(second->wait_exit(10000), 0) << "the second start ends: " << test::output_of(*second);
  EXPECT_EQ(again, address_) << "it opened the running copy's page";
  EXPECT_EQ(opener_.arguments(), std::vector<std::string>(2, page_file().string()))
      << "through the page file: nothing secret on a command line";
  EXPECT_EQ(kill(program_->pid(), 0), 0) << "the first copy runs on";
  page.new_tab();
  page.navigate(again);
  EXPECT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_TRUE(page.wait_text("#msg", "已停止"));

  // Page after page: beyond four, the oldest is told that a newer one took its place.
  for (int i = 0; i < 3; ++i) {
    page.new_tab();
    page.navigate(again);
    ASSERT_TRUE(page.wait_text("#state", "未开服"));
  }
  page.switch_to_window(page.window_handles()[0]);
  EXPECT_TRUE(page.wait_text("#replaced", "quillmarsh MC 已在新的页面里打开，这个页面可以关掉了。"));
  page.switch_to_window(page.window_handles()[4]);
  EXPECT_EQ(page.script("return window.__quillmarsh.invoke('get_config').then((c) => c.server);"), "frp.example.com");
}

// No browser to be had: the program says so without the address and names the page file,
// which leads a browser opened by hand to the page.
TEST_F(Browser, WithoutABrowserThePlayerIsToldWhichFileToOpen) {
  test::Helper program(test::browser_program_argv(opener_, {"BROWSER=/bin/false"}));
  ASSERT_TRUE(program.wait_for("无法打开浏览器", 15000)) << test::output_of(program, 500);
  const std::string said = program.lines().back();
  EXPECT_NE(said.find("，请在浏览器里打开 " + page_file().string()), std::string::npos) << said;
  std::optional<RunningCopy> copy = decode_running_copy(test::read_text(folder() / "instance.lock"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(said.find(copy->secret), std::string::npos) << "the address is not printed";
  test::WebDriver page(test::WebDriver::Chromium{profile_.path().string()});
  page.navigate("file://" + page_file().string());
  EXPECT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_EQ(page.script("return location.href;"), copy->page);
  EXPECT_TRUE(opener_.addresses().empty());
}

// Every account of the machine may read every process's command line (/proc/PID/cmdline). The
// program opens its page in a real browser through the desktop's opener; while the page is
// open, another account (the user nobody) reads the command line of every process and finds
// the secret in none.
TEST_F(Browser, AnotherAccountFindsNoSecretOnAnyCommandLine) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as the user nobody here";
  // The player's browser: Chromium, with DevTools on a port of its own choosing, so that the
  // test can see which pages it shows.
  test::TempDir browser_dir;
  const std::filesystem::path chromium_profile = browser_dir / "profile", started = browser_dir / "pid";
  const std::filesystem::path browser = browser_dir / "chromium.sh";
  test::write_text(browser, "#!/bin/sh\necho $$ > '" + started.string() +
                                "'\n"
                                "exec chromium --headless=new --disable-gpu --no-sandbox --no-first-run "
                                "--no-default-browser-check --disable-background-networking --disable-extensions "
                                "--disable-sync --remote-debugging-port=0 --user-data-dir='" +
                                chromium_profile.string() + "' \"$1\" >/dev/null 2>&1\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  program_ = std::make_unique<test::Helper>(test::browser_program_argv(opener_, {"BROWSER=" + browser.string()}));
  struct EndBrowser {
    std::filesystem::path pid_file;
    ~EndBrowser() {
      int pid = std::atoi(test::read_text(pid_file).c_str());
      if (pid > 0) kill(pid, SIGTERM);
    }
  } end_browser{started};

  std::optional<RunningCopy> copy;
  for (auto until = std::chrono::steady_clock::now() + 15s; !copy && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    copy = decode_running_copy(test::read_text(folder() / "instance.lock"));
  ASSERT_TRUE(copy) << test::output_of(*program_, 500);
  // The page is open once the browser shows the page's own title at the program's address.
  auto shows_the_page = [&] {
    std::istringstream active(test::read_text(chromium_profile / "DevToolsActivePort"));
    int devtools = 0;
    if (!(active >> devtools) || devtools <= 0) return false;
    test::RawAnswer pages = test::raw_request(
        static_cast<uint16_t>(devtools), "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    json list = json::parse(pages.body, nullptr, false);
    if (!list.is_array()) return false;
    for (const json& target : list)
      if (target.value("url", "") == copy->page && target.value("title", "") == "quillmarsh 我的世界 · 一键开服")
        return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!shows_the_page() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(shows_the_page()) << "the browser never showed the page: " << test::output_of(*program_, 500);

  const std::string every_command_line =
      "for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < \"$f\" 2>/dev/null; echo; done";
  test::Helper nobody(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c", every_command_line});
  const std::string seen = test::output_of(nobody, 15000);
  ASSERT_EQ(nobody.wait_exit(1000), 0);
  EXPECT_NE(seen.find("--user-data-dir=" + chromium_profile.string()), std::string::npos)
      << "nobody read the browser's command line";
  EXPECT_NE(seen.find(page_file().string()), std::string::npos) << "the browser was given the page file";
  EXPECT_EQ(seen.find(copy->secret), std::string::npos) << "the secret is on a command line";
  // The page file is the player's alone.
  EXPECT_EQ(std::filesystem::status(page_file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Pages left open after their program ended, and another account that takes the program's port
// as soon as the system lets it (test::expect_an_ended_programs_pages_to_give_its_port_nothing).
TEST_F(Browser, APageWhoseProgramEndedGivesTheOneOnItsPortNothing) {
  const AppConfig settings{"mine.example.org",       7001, "the-stored-token", 30002, default_config().site,
                           default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, config_file()).ok());
  open_page();
  ASSERT_TRUE(page_->wait_text("#msg", "已停止")) << "the event stream is open";
  test::expect_an_ended_programs_pages_to_give_its_port_nothing(
      *page_, address_,
      [&] {
        // A crash: nobody tells the pages, which must notice by themselves.
        kill(program_->pid(), SIGKILL);
        EXPECT_EQ(program_->wait_exit(5000), 128 + SIGKILL);
      },
      config_file(), shot("browser-program-ended"));
}

// The page's event stream, opened by hand as the page opens it: what it brings until it ends.
class EventStream {
 public:
  EventStream(const test::PageAddress& at) {
    auto stream = platform::tcp_connect(platform::loopback_v4(at.port), 5s);
    if (!stream || !stream->set_timeouts(test::scaled(10000ms))) return;
    stream_ = std::move(*stream);
    const std::string host = "127.0.0.1:" + std::to_string(at.port);
    if (stream_->send_all("GET /events HTTP/1.1\r\nHost: " + host + "\r\nX-Quillmarsh-Secret: " + at.secret +
                          "\r\n\r\n"))
      read_once();  // the answer's head at least: the program counts the page as connected
  }
  bool open() const { return !got_.empty(); }
  // Everything until the program closes the stream (or nothing comes for 10 s).
  std::string rest() {
    while (read_once()) {
    }
    return got_;
  }

 private:
  bool read_once() {
    unsigned char buffer[4096];
    long n = stream_ ? stream_->receive_once(buffer, sizeof buffer) : -1;
    if (n > 0) got_.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    return n > 0;
  }
  std::optional<platform::TcpStream> stream_;
  std::string got_;
};

// A shutdown, kill, the terminal's Ctrl-C or its hang-up end the copy as its 退出 does: the page
// file leads nowhere and goes, the open page is told (and asks nothing more), and the lock is
// free for the next start.
TEST_F(Browser, TheSystemsRequestsToEndEndTheCopyCleanly) {
  size_t started = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::string address;
    auto program = start_program(++started, address);
    std::optional<test::PageAddress> at = test::parse_page_address(address);
    ASSERT_TRUE(at) << address;
    ASSERT_TRUE(std::filesystem::exists(page_file()));
    EventStream events(*at);
    ASSERT_TRUE(events.open());
    ASSERT_EQ(kill(program->pid(), sig), 0);
    EXPECT_EQ(program->wait_exit(10000), 0) << test::output_of(*program);
    EXPECT_NE(events.rest().find("event: ended\ndata: null\n\n"), std::string::npos) << "the page was told";
    EXPECT_FALSE(std::filesystem::exists(page_file())) << "the page file is gone with the copy";
    Claim next = claim_instance(folder() / "instance.lock", 0ms, [](const RunningCopy&) { return false; });
    EXPECT_TRUE(next.lock) << "the lock is free: " << next.trouble;
  }
}

TEST_F(Browser, AKilledCopyDoesNotBlockTheNextStart) {
  open_page();
  kill(program_->pid(), SIGKILL);
  EXPECT_EQ(program_->wait_exit(5000), 128 + SIGKILL);
  std::string next_address;
  auto next = start_program(2, next_address);
  ASSERT_NE(next_address, address_) << "a new copy with a new secret";
  page_->navigate(next_address);
  EXPECT_TRUE(page_->wait_text("#state", "未开服"));
  EXPECT_EQ(kill(next->pid(), 0), 0);
}

}  // namespace
}  // namespace qm
