// The real window while the real frps refuses the tunnel, in each way it can: the page says what
// went wrong and what to do, the retries wait longer each time, and no report is sent while
// failing. Real frps and frpc, a real Minecraft world, a loopback report receiver.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "mc-core/config.h"
#include "tests/support/frp_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_support.h"
#include "tests/support/proc_support.h"
#include "mc-core/tunnel.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "window-token";

// One window, one world and one report receiver for every case; each case brings its own frps.
class WindowFailures : public ::testing::Test {
 protected:
  WindowFailures() : game_(test::start_minecraft_server({game_port_})) {}
  ~WindowFailures() override {
    for (int pid : test::processes_running(client_exe_path())) kill(pid, SIGKILL);
  }

  void SetUp() override {
    ASSERT_TRUE(game_.wait_for("ready"));
    test::write_text(dir_ / ".minecraft" / "logs" / "latest.log",
                     "[Render thread/INFO]: [CHAT] Local game hosted on port " + std::to_string(game_port_) + "\n");
    site_.answer("/api/report", {200, "ok"});
    test::install_real_frpc(client_exe_path());  // downloaded before
    AppConfig settings{"127.0.0.1",  frps_port_,    kToken,
                       public_port_, site_.url(""), "https://frp.example.com/frp/frp_0.71.0_linux_amd64.tar.gz"};
    ASSERT_TRUE(write_config(settings, dir_ / "quillmarsh-mc" / "config.json").ok());
    page_ = std::make_unique<test::WebDriver>(QM_TEST_PROGRAM);
    ASSERT_TRUE(page_->wait_text("#state", "未开服"));
  }

  // Types the settings into the page as the player would; the main button saves them.
  void type_settings(uint16_t server_port, const std::string& token, uint16_t remote_port) {
    for (auto [field, value] : {std::pair{"#f-sport", std::to_string(server_port)},
                                {"#f-token", token},
                                {"#f-rport", std::to_string(remote_port)}}) {
      page_->clear(field);
      page_->type(field, value);
    }
  }

  // From now on, every text the message lines and the state show, with the page's time.
  void record_lines() {
    page_->script(
        "window.__lines = [];"
        "const note = () => window.__lines.push([performance.now(), document.getElementById('state').textContent,"
        "  document.getElementById('msg').textContent, document.getElementById('msg-detail').textContent]);"
        "window.__noting = new MutationObserver(note);"
        "for (const id of ['state', 'msg', 'msg-detail'])"
        "  window.__noting.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true "
        "});");
  }
  json lines() { return page_->script("return window.__lines;"); }

  size_t reports() {
    size_t n = 0;
    for (const test::HttpRequest& r : site_.requests()) n += r.path == "/api/report";
    return n;
  }

  test::DataFolder dir_;
  std::vector<test::HeldPort> ports_ = test::held_ports(6);  // for frps, its proxies and the game
  uint16_t frps_port_ = ports_[0], strict_port_ = ports_[1], public_port_ = ports_[2], game_port_ = ports_[3],
           allowed_port_ = ports_[4], dead_port_ = ports_[5];
  test::Helper game_;
  test::HttpServer site_;
  std::unique_ptr<test::WebDriver> page_;
};

// Each case: the settings typed into the page, and the sentence the page must show for the way
// the real frps (or its absence) refuses them.
TEST_F(WindowFailures, EachRefusalShowsItsSentenceRetriesLaterEachTimeAndReportsNothing) {
  test::Frps frps(dir_.path() / "frps", frps_port_, kToken);
  test::Frps strict(dir_.path() / "strict", strict_port_, kToken,
                    "allowPorts = [{ single = " + std::to_string(allowed_port_) + " }]\n");
  ASSERT_TRUE(frps.ready());
  ASSERT_TRUE(strict.ready());
  const std::string players = std::to_string(public_port_);
  struct Case {
    const char* what;
    uint16_t server_port;
    std::string token, headline, sentence;
    std::function<std::unique_ptr<test::Helper>()> arrange = [] { return nullptr; };
    // frps out of reach: the line beneath says so, and frps is looked at every second instead of
    // retries after growing pauses.
    bool out_of_reach = false;
  };
  const std::vector<Case> cases = {
      {"a wrong token", frps_port_, "not-the-token", "服务器拒绝了 Token",
       "请在连接设置里检查 Token 是否填写正确（向服主要正确的 Token）"},
      {"allowPorts without our port", strict_port_, kToken, "服务器不允许这个玩家端口",
       "服务器不允许使用玩家端口 " + players + "，请换一个服主允许的端口"},
      {"the players' port held by another frpc's proxy", frps_port_, kToken, "玩家端口已被占用",
       "玩家端口 " + players + " 已被别的隧道占用，请在连接设置里换一个玩家端口",
       [&] { return test::someone_elses_proxy(dir_ / "someone-else", frps_port_, public_port_, kToken); }},
      {"frps not running", dead_port_, kToken, "暂时连不上服务器",
       "服务器 127.0.0.1 上的 frps 没有在运行：请服主检查；它恢复后会自动重连", [] { return nullptr; }, true},
  };
  const std::string first_retry = "2 秒后自动重试", second_retry = "4 秒后自动重试";
  const std::string looking = "每秒检查一次，恢复后立即重连";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<test::Helper> arranged = c.arrange();
    type_settings(c.server_port, c.token, public_port_);
    record_lines();
    page_->click("#main-btn");
    ASSERT_TRUE(page_->wait_text("#msg-detail", c.out_of_reach ? looking : second_retry, 20000))
        << page_->text("#msg") << " / " << page_->text("#msg-detail") << "\n"
        << lines().dump();
    EXPECT_EQ(page_->text("#msg"), c.sentence);
    EXPECT_EQ(page_->text("#state"), c.headline) << "the state names the refusal, not a wait for the world";
    EXPECT_EQ(page_->script("return document.getElementById('dot').className;"), "dot fail");
    // Every line the page showed since the click: the sentence from the first failure on, the
    // retry after 2 s and then after 4 s, never online.
    json seen = lines();
    double first_at = -1, second_at = -1;
    for (const json& line : seen) {
      EXPECT_NE(line[1], "✅ 隧道在线，朋友能连了") << seen.dump();
      if (c.out_of_reach) {
        EXPECT_EQ(line[3].get<std::string>().find("秒后自动重试"), std::string::npos) << seen.dump();
        continue;
      }
      if (line[3] == first_retry && first_at < 0) first_at = line[0].get<double>();
      if (line[3] == second_retry && second_at < 0) second_at = line[0].get<double>();
      if (line[3] == first_retry || line[3] == second_retry) {
        EXPECT_EQ(line[2], c.sentence) << seen.dump();
      }
    }
    if (!c.out_of_reach) {
      ASSERT_GE(first_at, 0) << "the first failed start said when it retries: " << seen.dump();
      EXPECT_GE(second_at - first_at, 1900) << "the second start waited the first pause: " << seen.dump();
    }
    EXPECT_EQ(reports(), 0u) << "no report while failing";
    page_->click("#main-btn");
    ASSERT_TRUE(page_->wait_text("#state", "未开服"));
    EXPECT_TRUE(page_->wait_script("return String(document.getElementById('msg-detail').hidden);", "true"));
    EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "switching off ended the client";
  }

  // The same receiver hears of the first start that works.
  type_settings(frps_port_, kToken, public_port_);
  page_->click("#main-btn");
  ASSERT_TRUE(page_->wait_text("#state", "✅ 隧道在线，朋友能连了", 30000)) << page_->text("#msg");
  EXPECT_EQ(page_->text("#msg-detail"), "");
  (void)test::wait_until([&] { return reports() != 0; }, std::chrono::milliseconds(5000),
                         std::chrono::milliseconds(25));
  EXPECT_EQ(reports(), 1u) << "one report for the start that worked";
  page_->click("#main-btn");
  ASSERT_TRUE(page_->wait_text("#state", "未开服"));
}

}  // namespace
}  // namespace qm
