// The real window while its `status` waits on an address that never answers: real frps and
// frpc, a real Minecraft server, and a public address whose connections are never accepted.
// The page answers clicks at once all the same.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/archive_support.h"
#include "mc-core/config.h"
#include "tests/support/frp_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_support.h"
#include "mc-core/platform/net.h"
#include "tests/support/proc_support.h"
#include "mc-core/tunnel.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool connects(const std::string& ip, uint16_t port, std::chrono::milliseconds within) {
  auto address = platform::parse_ip_literal(ip, port);
  return address && platform::tcp_connect(*address, within).ok();
}

// A listener whose queue of connections is full and never served: the system drops every new
// connection request, so a connection attempt waits out its whole time-out.
class Blackhole {
 public:
  Blackhole() : listener_("127.0.0.1", 0) {
    auto address = platform::loopback_v4(listener_.port());
    if (auto first = platform::tcp_connect(address, 1s)) filler_ = std::move(*first);
  }
  uint16_t port() const { return listener_.port(); }

 private:
  test::Listener listener_;
  platform::TcpStream filler_;
};

// Status calls of the test's own, made through the page's bridge; the page does not show them.
void start_probes(test::WebDriver& page, int count) {
  page.script(
      "window.__probes = []; const t0 = performance.now();"
      "for (let i = 0; i < arguments[0]; ++i)"
      "  window.__quillmarsh.invoke('status').then(() => window.__probes.push(performance.now() - t0),"
      "                                          () => window.__probes.push(-1));",
      json::array({count}));
}
int probes_answered(test::WebDriver& page) { return page.script("return window.__probes.length;").get<int>(); }

TEST(WindowNetwork, ClicksAreAnsweredWhileStatusWaitsOnTheNetwork) {
  test::DataFolder dir;
  Blackhole hole;
  ASSERT_FALSE(connects("127.0.0.1", hole.port(), 300ms)) << "the blackhole accepted a connection";
  const uint16_t public_port = hole.port();
  const test::HeldPort frps_hold, game_hold;  // for frps and the world, as long as the test runs
  const uint16_t frps_port = frps_hold, game_port = game_hold;
  // frps opens the players' port on 127.0.0.2: the tunnel works, but the address the program
  // probes (the server's host, 127.0.0.1, and the players' port) is the blackhole.
  test::write_text(dir / "frps.toml", "bindAddr = \"127.0.0.1\"\nbindPort = " + std::to_string(frps_port) +
                                          "\nproxyBindAddr = \"127.0.0.2\"\nauth.token = \"window-token\"\n"
                                          "log.to = " +
                                          toml_quoted((dir / "frps.log").string()) + "\n");
  test::Helper frps({test::tools_dir() + "/frps", "-c", (dir / "frps.toml").string()});
  (void)test::wait_until([&] { return connects("127.0.0.1", frps_port, 100ms); }, std::chrono::milliseconds(10000),
                         std::chrono::milliseconds(50));
  ASSERT_TRUE(connects("127.0.0.1", frps_port, 100ms)) << "frps did not start";
  test::HttpServer site;
  std::string archive = test::make_archive(
      {{"frp_0.71.0_linux_amd64/frpc", test::read_text(test::tools_dir() + "/frpc")}}, test::ArchiveKind::tar_gz);
  site.answer("/frp.tar.gz", {200, archive});
  site.answer("/api/report", {200, "ok"});
  test::Helper game = test::start_minecraft_server({game_port});
  ASSERT_TRUE(game.wait_for("ready"));
  test::write_text(dir / ".minecraft" / "logs" / "latest.log",
                   "[Render thread/INFO]: [CHAT] Local game hosted on port " + std::to_string(game_port) + "\n");
  AppConfig settings{"127.0.0.1", frps_port,    "window-token",
                     public_port, site.url(""), site.url("/frp.tar.gz") + "#sha256=" + test::sha256_hex(archive)};
  ASSERT_TRUE(write_config(settings, dir / "quillmarsh-mc" / "config.json").ok());

  test::WebDriver page(QM_TEST_PROGRAM);
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "连接中…", 30000)) << "frpc never ran: " << page.text("#msg");
  (void)test::wait_until([&] { return connects("127.0.0.2", public_port, 100ms); }, std::chrono::milliseconds(5000),
                         std::chrono::milliseconds(50));
  ASSERT_TRUE(connects("127.0.0.2", public_port, 100ms)) << "the tunnel itself is up";

  // Three probes wait on the blackhole; meanwhile a click saves the settings and another
  // shows the token, each answered at once.
  start_probes(page, 3);
  page.script("document.getElementById('msg').textContent = '';");
  // "At once" is told by order, not by the clock: each answer came while every probe still
  // waited on the blackhole.
  page.click("#save-btn");
  ASSERT_TRUE(page.wait_text("#msg", "已保存设置", 3000));
  EXPECT_EQ(probes_answered(page), 0) << "the save was answered while every probe still waited";
  page.click("#toggle-token");
  EXPECT_EQ(page.script("return document.getElementById('f-token').type;"), "text");
  EXPECT_EQ(probes_answered(page), 0) << "the token was shown while every probe still waited";
  ASSERT_TRUE(page.wait_script("return String(window.__probes.length);", "3", 20000));
  json took = page.script("return window.__probes;");
  double first = took[0].get<double>(), last = took[2].get<double>();
  EXPECT_GE(first, 300) << "a probe of the blackhole waits its time-out: " << took.dump();
  EXPECT_LT(last - first, test::scaled_ms(1000)) << "the probes ran side by side: " << took.dump();

  // The page after a fresh load asks for a status, which waits on the blackhole. A pushed
  // status says hosting is on; the player switches it off at once. The slow first answer,
  // arriving after the answer to the switch, is old news and must not bring "on" back.
  // The old page is marked, so that the wait cannot end on it before the reload has replaced it.
  page.script("window.__before_reload = true; location.reload();");
  ASSERT_TRUE(
      page.wait_script("return String(!window.__before_reload && document.readyState === 'complete' &&"
                       " document.getElementById('f-server').value);",
                       "127.0.0.1"));
  start_probes(page, 1);
  page.script(
      "window.__buttons = [];"
      "new MutationObserver(() => window.__buttons.push(document.getElementById('main-btn').textContent))"
      "  .observe(document.getElementById('main-btn'), { childList: true, characterData: true, subtree: true });"
      "window.__quillmarsh.__emit('status', arguments[0]);",
      json::array({json{{"enabled", true},
                        {"local_port", game_port},
                        {"frpc_running", true},
                        {"tunnel_up", false},
                        {"message", "synthetic: hosting is on"}}}));
  ASSERT_EQ(page.text("#main-btn"), "■ 停止开服");
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "▶ 一键开服", 3000));
  EXPECT_EQ(probes_answered(page), 0)
      << "switching off waits for no probe: the page's first status was still on its way";
  ASSERT_TRUE(page.wait_script("return String(window.__probes.length);", "1", 20000));
  // The button may already have said "on" before the pushed status (a real one can come first):
  // what counts is that once it said "off", nothing brought "on" back.
  json buttons = page.script("return window.__buttons;");
  auto off = std::find(buttons.begin(), buttons.end(), json("▶ 一键开服"));
  ASSERT_NE(off, buttons.end()) << buttons.dump();
  EXPECT_EQ(std::count(off, buttons.end(), json("■ 停止开服")), 0) << buttons.dump();
  EXPECT_EQ(buttons.back(), "▶ 一键开服") << buttons.dump();
  EXPECT_EQ(page.text("#state"), "未开服");

  // Closed while probes are on their way: the program ends at once, and no late answer
  // touches the window.
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "连接中…", 30000));
  start_probes(page, 3);
  ASSERT_EQ(test::processes_running(QM_TEST_PROGRAM).size(), 1u);
  page.close_window();
  auto closed = Clock::now();
  while (!test::processes_running(QM_TEST_PROGRAM).empty() && Clock::now() - closed < 5s)
    std::this_thread::sleep_for(20ms);
  // A program that waited for its probes would end only once their 1.5 s time-out had passed.
  EXPECT_LT(Clock::now() - closed, 1500ms) << "the program ends at once, before its probes could answer";
  for (int pid : test::processes_running(client_exe_path())) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qm
