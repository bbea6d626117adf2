// One click in the real window hosts the world: real frps, frpc from the operator's site, a real
// Minecraft server and a real Minecraft client joining through the address the page shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "mc-core/config.h"
#include "tests/support/operator_world.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/process.h"
#include "tests/support/proc_support.h"
#include "app/status.h"
#include "mc-core/tunnel.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

std::string first_word(const std::optional<std::string>& output) {
  if (!output) return "";
  std::istringstream in(*output);
  std::string word;
  in >> word;
  return word;
}

TEST(WindowEndToEnd, OneClickHostsAndTheTunnelOutlivesTheWindow) {
  test::DataFolder dir;
  test::OperatorWorld world(dir.path(), {.token = "window-token"});
  ASSERT_TRUE(world.ready()) << world.why();
  const uint16_t public_port = world.public_port, game_port = world.game_port;
  ASSERT_TRUE(world.write_settings().ok());

  // The driver starts the program through a shell that keeps its exit status: the program is
  // the driver's child, not ours, so its status cannot be read any other way.
  const std::filesystem::path exit_status = dir / "exit-status";
  test::write_text(dir / "program.sh", std::string("#!/bin/sh\n\"") + QM_TEST_PROGRAM + "\" \"$@\"\necho $? > " +
                                           exit_status.string() + "\n");
  std::filesystem::permissions(dir / "program.sh", std::filesystem::perms::owner_all);
  test::WebDriver page((dir / "program.sh").string());
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_EQ(page.text("#cfg-hint"), "✅ 已自动读取配置，直接点「一键开服」即可");
  EXPECT_EQ(page.content("#addr"), "127.0.0.1:" + std::to_string(public_port));

  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "■ 停止开服"));
  ASSERT_TRUE(page.wait_text("#state", "等待局域网端口…"));
  page.screenshot(std::string(QM_TEST_SHOTS_DIR) + "/waiting.png");

  // The world is opened to LAN: the game writes its port into the launcher log.
  test::write_text(world.launcher_log(), "[Render thread/INFO]: [System] [CHAT] Local game hosted on port " +
                                             std::to_string(game_port) + "\n");
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000));
  EXPECT_EQ(page.text("#lport"), std::to_string(game_port));
  // Online, with the measured round trip of a status request through the public port.
  EXPECT_TRUE(std::regex_match(page.text("#tun"), std::regex("在线 · [0-9]+ ms"))) << page.text("#tun");
  EXPECT_EQ(page.script("return document.getElementById('dot').className;"), "dot on");
  page.screenshot(std::string(QM_TEST_SHOTS_DIR) + "/tunnel-up.png");

  // The "on" light pulses while the window is in front and holds still while another window
  // has the focus (the player is in the game): a real focus change of the X server. The pulse
  // is a few still states a 1.6 s cycle, up from 5 px at 20 % to 9 px at 6 % and down again, one
  // step at a time.
  page.script(
      "window.__halo = [];"
      "const dot = document.getElementById('dot');"
      "new MutationObserver(() => window.__halo.push([performance.now(), dot.style.getPropertyValue('--halo-scale'),"
      "                                              dot.style.getPropertyValue('--halo-opacity')]))"
      "  .observe(dot, { attributes: true, attributeFilter: ['style'] });");
  ASSERT_TRUE(page.wait_script("return String(window.__halo.length >= 17);", "true", 6000))
      << page.script("return window.__halo;").dump();
  nlohmann::json halo = page.script("return window.__halo;");
  std::map<double, double> looks;  // scale: opacity
  for (const auto& change : halo) {
    ASSERT_FALSE(change[1].get<std::string>().empty())
        << "the halo rested while the window was in front: " << halo.dump();
    looks[std::stod(change[1].get<std::string>())] = std::stod(change[2].get<std::string>());
  }
  ASSERT_GE(looks.size(), 4u) << "at least 3 steps from rest to the swell: " << halo.dump();
  EXPECT_NEAR(looks.begin()->first, 1, 1e-3) << "at rest: 24 px, the dot and its 5 px halo";
  EXPECT_NEAR(looks.begin()->second, 1, 1e-3);
  EXPECT_NEAR(looks.rbegin()->first, 4.0 / 3, 1e-3) << "swollen: 32 px, a 9 px halo";
  EXPECT_NEAR(looks.rbegin()->second, 0.3, 1e-3) << "at 6 % (20 % × 0.3)";
  std::vector<double> scales;
  for (const auto& [scale, opacity] : looks) scales.push_back(scale);
  std::vector<std::pair<double, int>> steps;  // when, and the step shown from then on
  for (const auto& change : halo) {
    double scale = std::stod(change[1].get<std::string>());
    steps.emplace_back(change[0].get<double>(),
                       static_cast<int>(std::find(scales.begin(), scales.end(), scale) - scales.begin()));
  }
  for (size_t i = 1; i < steps.size(); ++i)
    EXPECT_EQ(std::abs(steps[i].second - steps[i - 1].second), 1) << "one step at a time: " << halo.dump();
  // Up and down again is one cycle: 2 × (levels) changes span 1.6 s.
  const size_t cycle = 2 * (scales.size() - 1);
  ASSERT_GT(steps.size(), cycle);
  EXPECT_NEAR(steps[cycle].first - steps[0].first, 1600, 60) << halo.dump();
  EXPECT_EQ(steps[cycle].second, steps[0].second);
  const std::string resting =
      "const d = document.getElementById('dot');"
      "return d.style.getPropertyValue('--halo-scale') + '/' + window.__halo.length;";
  std::vector<int> ours = test::processes_running(QM_TEST_PROGRAM);
  ASSERT_EQ(ours.size(), 1u);
  std::string window =
      first_word(platform::run_and_capture("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(ours[0])}));
  std::string root = first_word(platform::run_and_capture("xdotool", {"search", "--maxdepth", "0", "--name", ""}));
  ASSERT_FALSE(window.empty() || root.empty());
  // The pointer leaves the window first: with the root focused, the keyboard follows the pointer.
  (void)platform::run_and_capture("xdotool", {"mousemove", "0", "0"});
  (void)platform::run_and_capture("xdotool", {"windowfocus", "--sync", root});
  ASSERT_TRUE(page.wait_script("return document.body.classList.contains('idle') ? 'idle' : 'in front';", "idle"));
  const std::string rested = page.script(resting).get<std::string>();
  EXPECT_TRUE(rested.starts_with("/")) << "the halo is at rest: " << rested;
  std::this_thread::sleep_for(1s);  // long enough for several steps, had it gone on
  EXPECT_EQ(page.script(resting), rested) << "nothing changed while another window had the focus";
  (void)platform::run_and_capture("xdotool", {"windowfocus", "--sync", window});
  EXPECT_TRUE(page.wait_script("return String(window.__halo.length > " + rested.substr(1) + " + 2);", "true", 3000))
      << "the pulse goes on in front";

  const std::string address = page.content("#addr");
  EXPECT_TRUE(test::friend_joins(address));

  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "▶ 一键开服"));
  EXPECT_TRUE(page.wait_text("#state", "未开服"));
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "switching off stops frpc";

  // Hosting again, then the window is closed: the program ends, frpc keeps forwarding.
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000));
  ASSERT_EQ(test::processes_running(QM_TEST_PROGRAM).size(), 1u);
  page.close_window();
  auto closed = std::chrono::steady_clock::now();
  while (!test::processes_running(QM_TEST_PROGRAM).empty() &&
         std::chrono::steady_clock::now() - closed < test::scaled(5s))
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, test::scaled(1s)) << "the program ends at once";
  for (auto deadline = closed + 5s; test::read_text(exit_status).empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program's exit status was never written";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test::read_text(exit_status), "0\n") << "the program ends by itself, not by a crash or a signal";
  auto left = test::processes_running(client_exe_path());
  ASSERT_EQ(left.size(), 1u) << "frpc outlives the program";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));

  // Started again, the program finds the frpc it left: hosting shows as on, with the same
  // address, and the main button ends that frpc.
  test::WebDriver again(QM_TEST_PROGRAM);
  ASSERT_TRUE(again.wait_text("#main-btn", "■ 停止开服"));
  EXPECT_TRUE(again.wait_text("#state", "✅ 隧道在线，朋友能连了"));
  EXPECT_EQ(again.text("#lport"), std::to_string(game_port));
  EXPECT_EQ(again.content("#addr"), address);
  EXPECT_EQ(test::processes_running(client_exe_path()), left) << "the same frpc, not a second one";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));
  again.click("#main-btn");
  ASSERT_TRUE(again.wait_text("#main-btn", "▶ 一键开服"));
  EXPECT_TRUE(again.wait_text("#state", "未开服"));
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "the main button ended the frpc it found";
  EXPECT_FALSE(platform::tcp_connect(platform::loopback_v4(public_port), std::chrono::seconds(1)).ok())
      << "nothing is published any more";
}

// The program is killed while hosting, and the world is reopened on another port before the
// program starts again: the frpc left behind is ended before the new one starts (never two at
// once, which frps would refuse as the same proxy), and the friend reaches the world on its new
// port.
TEST(WindowEndToEnd, AfterTheProgramWasKilledTheWorldOnAnotherPortIsHosted) {
  test::DataFolder dir;
  // No site: frpc is where provisioning would have put it.
  test::OperatorWorld world(dir.path(), {.token = "window-token", .release = std::nullopt});
  ASSERT_TRUE(world.ready()) << world.why();
  const test::HeldPort held_moved_port;
  const uint16_t public_port = world.public_port, game_port = world.game_port, moved_port = held_moved_port;
  test::install_real_frpc(client_exe_path());
  ASSERT_TRUE(world.write_settings().ok());
  auto open_world = [&](uint16_t port) {
    test::write_text(world.launcher_log(),
                     "[Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(port) + "\n");
  };
  open_world(game_port);

  std::vector<int> first_frpc;
  {
    test::WebDriver page(QM_TEST_PROGRAM);
    ASSERT_TRUE(page.wait_text("#state", "未开服"));
    page.click("#main-btn");
    ASSERT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000));
    first_frpc = test::processes_running(client_exe_path());
    ASSERT_EQ(first_frpc.size(), 1u);
    std::vector<int> program = test::processes_running(QM_TEST_PROGRAM);
    ASSERT_EQ(program.size(), 1u);
    kill(program[0], SIGKILL);
    while (!test::processes_running(QM_TEST_PROGRAM).empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(test::processes_running(client_exe_path()), first_frpc) << "frpc outlives the killed program";

  world.game.stop();
  test::Helper moved = test::start_minecraft_server({moved_port});
  ASSERT_TRUE(moved.wait_for("ready"));
  open_world(moved_port);

  // Every frpc running, looked at from the program's start until it is online again. (frpc's
  // log is no proof: frps may refuse the new proxy a moment after the old frpc has ended, before
  // it has seen that connection close, and the program then tries again.)
  std::atomic<bool> two_at_once = false;
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (test::processes_running(client_exe_path()).size() > 1) two_at_once = true;
      std::this_thread::sleep_for(2ms);
    }
  });
  test::WebDriver page(QM_TEST_PROGRAM);
  ASSERT_TRUE(page.wait_text("#main-btn", "■ 停止开服")) << "hosting shows as on at once";
  ASSERT_TRUE(page.wait_text("#lport", std::to_string(moved_port), 30000));
  EXPECT_TRUE(page.wait_text("#state", "✅ 隧道在线，朋友能连了", 30000));
  watch.request_stop();
  watch.join();
  EXPECT_FALSE(two_at_once) << "the new frpc started while the old one still ran";
  std::vector<int> now = test::processes_running(client_exe_path());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, first_frpc) << "the old frpc was ended, a new one forwards the new port";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));
  EXPECT_TRUE(moved.wait_for("joined friend", 5000));
  page.click("#main-btn");
  ASSERT_TRUE(page.wait_text("#main-btn", "▶ 一键开服"));
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty());
}

}  // namespace
}  // namespace qm
