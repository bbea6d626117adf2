// One click in real Chromium on the page the program serves hosts the world: real frps, frpc
// from the operator's site, a real Minecraft server and a real Minecraft client joining. Then
// the last page closes: while hosting the program goes on supervising with no page, a second
// start opens a page of it again; once it is ended the tunnel keeps going, and the run's secret
// is nowhere but in the owner-only lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/browser_support.h"
#include "mc-core/config.h"
#include "tests/support/operator_world.h"
#include "tests/support/proc_support.h"
#include "mc-core/tunnel.h"
#include "tests/support/page_checks.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BrowserEndToEnd, OneClickHostsAndTheTunnelOutlivesTheLastPage) {
  test::DataFolder dir;
  test::OperatorWorld world(dir.path(), {.token = "browser-token"});
  ASSERT_TRUE(world.ready()) << world.why();
  const uint16_t public_port = world.public_port, game_port = world.game_port;
  ASSERT_TRUE(world.write_settings().ok());

  test::StandInBrowser opener;
  test::TempDir profile;
  auto program = std::make_unique<test::Helper>(test::browser_program_argv(opener));
  std::optional<std::string> address = opener.wait_for_address(1);
  ASSERT_TRUE(address) << test::output_of(*program, 500);
  const std::string secret = test::parse_page_address(*address)->secret;
  auto page = std::make_unique<test::WebDriver>(test::WebDriver::Chromium{profile.path().string()});
  page->navigate(*address);
  ASSERT_TRUE(page->wait_text("#state", "未开服"));
  EXPECT_EQ(page->text("#cfg-hint"), "✅ 已自动读取配置，直接点「一键开服」即可");
  EXPECT_EQ(page->content("#addr"), "127.0.0.1:" + std::to_string(public_port));

  test::expect_the_main_button_to_host(*page, dir.path(), game_port, 30000);
  EXPECT_EQ(page->script("return document.getElementById('dot').className;"), "dot on");
  page->screenshot(std::string(QM_TEST_SHOTS_DIR) + "/browser-tunnel-up.png");

  EXPECT_TRUE(test::friend_joins(page->content("#addr")));

  page->click("#main-btn");
  ASSERT_TRUE(page->wait_text("#main-btn", "▶ 一键开服"));
  EXPECT_TRUE(page->wait_text("#state", "未开服"));
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "switching off stops frpc";

  // Hosting again; a reload (its event stream goes and comes back) keeps the program.
  page->click("#main-btn");
  ASSERT_TRUE(page->wait_text("#state", "✅ 隧道在线，朋友能连了", 30000));
  page->script("location.reload();");
  ASSERT_TRUE(page->wait_text("#state", "✅ 隧道在线，朋友能连了", 15000));

  // The last page closes: hosting keeps the program, well past the grace.
  page->close_window();
  page.reset();
  EXPECT_EQ(program->wait_exit(15000), -1) << "it supervises with no page: " << test::output_of(*program);
  // A second start opens a page of the running copy, which still hosts.
  auto second = std::make_unique<test::Helper>(test::browser_program_argv(opener));
  EXPECT_EQ(second->wait_exit(20000), 0) << test::output_of(*second);
  std::optional<std::string> reopened = opener.wait_for_address(2);
  ASSERT_EQ(reopened, address) << "a page of the running copy";
  page = std::make_unique<test::WebDriver>(test::WebDriver::Chromium{profile.path().string()});
  page->navigate(*address);
  ASSERT_TRUE(page->wait_text("#state", "✅ 隧道在线，朋友能连了", 15000));
  EXPECT_TRUE(page->wait_script("return document.getElementById('quit-note').hidden ? 'hidden' : 'shown';", "shown"))
      << "the page says that quitting leaves frpc running";
  page.reset();
  // Ended as the system ends it (a shutdown, the player's task manager): frpc goes on.
  ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->wait_exit(10000), 0) << "a clean end";
  auto left = test::processes_running(client_exe_path());
  ASSERT_EQ(left.size(), 1u) << "frpc outlives the program";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));

  // The secret went nowhere but into the owner-only lock (the page file went with the copy
  // ended by the signal): no settings, frpc or frps file, no launcher log, nothing the program
  // printed (the stand-in browser printed it on its own standard error, which the program's
  // opener sends nowhere).
  std::vector<std::filesystem::path> holding = test::files_holding(dir.path(), secret);
  EXPECT_EQ(holding, (std::vector<std::filesystem::path>{dir / "quillmarsh-mc" / "instance.lock"}));
  for (const std::filesystem::path& file : holding)
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none)
        << file;
  std::string printed = test::output_of(*program);
  EXPECT_EQ(printed.find(secret), std::string::npos) << printed;

  // Starting again: frpc holds no lock, so this start is the running copy, with a new secret.
  auto again = std::make_unique<test::Helper>(test::browser_program_argv(opener));
  std::optional<std::string> next = opener.wait_for_address(3);
  ASSERT_TRUE(next) << test::output_of(*again, 500);
  EXPECT_NE(test::parse_page_address(*next)->secret, secret);
  EXPECT_EQ(kill(again->pid(), 0), 0);
  again.reset();
  for (int pid : left) kill(pid, SIGKILL);
}

// The check-up in real Chromium on the page the program serves: green while hosting, then
// failing at the login with a token frps refuses; then once more with its rows arriving only
// after its answer.
TEST(BrowserEndToEnd, TheCheckupShowsEachHop) {
  struct EndClients {
    ~EndClients() {
      for (int pid : test::processes_running(client_exe_path())) kill(pid, SIGKILL);
    }
  };
  test::DataFolder dir;
  const EndClients end_clients;
  test::OperatorWorld world(dir.path(), {.token = "browser-token"});
  ASSERT_TRUE(world.ready()) << world.why();
  ASSERT_TRUE(world.write_settings().ok());
  test::StandInBrowser opener;
  test::TempDir profile;
  test::Helper program(test::browser_program_argv(opener));
  std::optional<std::string> address = opener.wait_for_address(1);
  ASSERT_TRUE(address) << test::output_of(program, 500);
  test::WebDriver page(test::WebDriver::Chromium{profile.path().string()});
  page.navigate(*address);
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  test::expect_the_main_button_to_host(page, dir.path(), world.game_port, 30000);
  const std::string shots = QM_TEST_SHOTS_DIR;
  ASSERT_NO_FATAL_FAILURE(test::expect_the_checkup_green_then_failing_at_the_login(
      page, shots + "/browser-checkup-green.png", shots + "/browser-checkup-failing.png"));
  test::expect_the_checkup_to_wait_for_rows_that_come_after_its_answer(page);
}

}  // namespace
}  // namespace qm
