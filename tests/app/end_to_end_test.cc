// The whole system without its window, with nothing mocked but the operator's web service: a
// real frps, the real frpc fetched from that service, a real Minecraft server found through
// its launcher log, and a real Minecraft client joining through the tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "mc-core/config.h"
#include "tests/support/headless_shell.h"
#include "tests/support/operator_world.h"
#include "tests/support/support.h"
#include "app/startup.h"
#include "tests/support/status_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::processes_running;

void write_launcher_log(const test::OperatorWorld& world, uint16_t port) {
  test::write_text(world.launcher_log(),
                   "[12:00:01] [Server thread/INFO]: Starting integrated minecraft server version 1.21.1\n"
                   "[12:03:17] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " +
                       std::to_string(port) + "\n");
}

TEST(EndToEnd, OneSwitchHostsTheWorldForAFriend) {
  test::DataFolder dir;
  const std::string token = "friends-only";
  test::OperatorWorld world(dir.path(), {.token = token});
  ASSERT_TRUE(world.ready()) << world.why();
  const uint16_t public_port = world.public_port, game_port = world.game_port;
  const test::HeldPort held_second_game_port;
  const uint16_t second_game_port = held_second_game_port;
  write_launcher_log(world, game_port);

  // The system, with its passes five times as fast as the real clock.
  // Never destroyed, like the program's shell: the supervisor thread publishes to it until the
  // process ends, after the test's own frame is gone.
  test::HeadlessShell& shell = *new test::HeadlessShell;
  SupervisorDeps deps = system_supervisor_deps();
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 5); };
  // The operator's site and the client's address are the settings file's: the page cannot set them.
  ASSERT_TRUE(world.write_settings().ok());
  run(shell, deps);

  ASSERT_EQ(*shell.call("save_config", json{{"cfg", json::parse(encode_config_compact(world.settings()))}}.dump()),
            "null");
  ASSERT_EQ(*shell.call("set_enabled", R"({"on":true})"), "null");

  std::string running = "运行中 · 本地端口 " + std::to_string(game_port);
  auto up =
      shell.wait_for_status([&](const json& s) { return s["message"] == running && s["tunnel_up"] == true; }, 30000);
  ASSERT_TRUE(up) << "the tunnel never came up";
  EXPECT_EQ((*up)["local_port"], game_port);
  EXPECT_EQ((*up)["frpc_running"], true);

  // A friend joins through the public address and sees the world.
  test::Helper friend_client({"node", test::node_dir() + "/mc-client.js", "127.0.0.1", std::to_string(public_port)},
                             test::node_dir());
  EXPECT_TRUE(friend_client.wait_for("world", 25000));
  EXPECT_TRUE(world.game.wait_for("joined friend", 5000));

  auto reports = [&] { return world.reports(); };
  ASSERT_GE(reports().size(), 1u);
  EXPECT_EQ(reports()[0].headers["x-frp-token"], token);
  EXPECT_EQ(reports()[0].body, json({{"local_port", game_port}, {"remote_port", public_port}}).dump());

  // frpc killed from outside: restarted in the next pass, with another report.
  auto clients = processes_running(client_exe_path());
  ASSERT_EQ(clients.size(), 1u);
  size_t reports_before = reports().size();
  test::kill_process(clients[0]);
  // A kill that did not take would look like a restart that never came.
  ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(clients[0]); }, std::chrono::milliseconds(5000)))
      << "frpc outlived its kill";
  std::string starting = "隧道启动中，本地端口 " + std::to_string(game_port);
  EXPECT_TRUE(shell.wait_for_status([&](const json& s) { return s["message"] == starting; }, 15000)) << shell.recent();
  (void)test::wait_until([&] { return reports().size() != reports_before; }, std::chrono::milliseconds(5000),
                         std::chrono::milliseconds(50));
  EXPECT_GT(reports().size(), reports_before) << "the restart is reported";
  auto restarted = processes_running(client_exe_path());
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0], clients[0]);

  // The world moves to another port: the client is restarted on it.
  test::Helper second_game = test::start_minecraft_server({second_game_port});
  ASSERT_TRUE(second_game.wait_for("ready"));
  write_launcher_log(world, second_game_port);
  std::string moved = "运行中 · 本地端口 " + std::to_string(second_game_port);
  EXPECT_TRUE(
      shell.wait_for_status([&](const json& s) { return s["message"] == moved && s["tunnel_up"] == true; }, 30000));
  EXPECT_NE(test::read_text(client_config_path()).find("localPort = " + std::to_string(second_game_port) + "\n"),
            std::string::npos);
  EXPECT_EQ(processes_running(client_exe_path()).size(), 1u);

  // Switched off: no frpc left, and the next status says so.
  ASSERT_EQ(*shell.call("set_enabled", R"({"on":false})"), "null");
  EXPECT_TRUE(processes_running(client_exe_path()).empty());
  auto off = shell.wait_for_status([](const json& s) { return s["message"] == "已停止"; }, 10000);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ((*off)["local_port"], nullptr);
  EXPECT_EQ((*off)["frpc_running"], false);
}

// No Java process runs here: only the launcher log can find the world, and it names the world
// only in the newer forms. A player's chat naming another local service (an SSH-like banner)
// never moves the tunnel.
TEST(EndToEnd, TheWorldIsFoundThroughItsBracketedOrChineseLineAndAPlayersChatCannotMoveTheTunnel) {
  test::DataFolder dir;
  const test::HeldPort held_ssh_port, held_moved_port;
  const uint16_t ssh_port = held_ssh_port, moved_port = held_moved_port;
  // The world, and in the same process a service on another port that answers like SSH.
  test::OperatorWorld world(dir.path(),
                            {.token = "friends-only", .game_options = {"--banner=" + std::to_string(ssh_port)}});
  ASSERT_TRUE(world.ready()) << world.why();
  const uint16_t public_port = world.public_port, game_port = world.game_port;
  const auto log = world.launcher_log();
  auto append_log = [&](const std::string& lines) {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << lines;
  };

  test::write_text(log,
                   "[18:04:50] [Render thread/INFO]: Loaded 1290 recipes\r\n"
                   "[18:04:55] [Render thread/INFO]: [System] [CHAT] Local game hosted on port [" +
                       std::to_string(game_port) + "]\r\n");

  // Never destroyed, like the program's shell: the supervisor thread publishes to it until the
  // process ends, after the test's own frame is gone.
  test::HeadlessShell& shell = *new test::HeadlessShell;
  SupervisorDeps deps = system_supervisor_deps();
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 5); };
  // Every pass while hosting looks for the world first: the passes counted.
  auto passes = std::make_shared<std::atomic<uint32_t>>(0);
  deps.find_lan_port = [find = deps.find_lan_port, passes] {
    ++*passes;
    return find();
  };
  // The operator's site and the client's address are the settings file's: the page cannot set them.
  ASSERT_TRUE(world.write_settings().ok());
  run(shell, deps);
  ASSERT_EQ(*shell.call("save_config", json{{"cfg", json::parse(encode_config_compact(world.settings()))}}.dump()),
            "null");
  ASSERT_EQ(*shell.call("set_enabled", R"({"on":true})"), "null");

  auto online_on = [&](uint16_t port) {
    const std::string running = "运行中 · 本地端口 " + std::to_string(port);
    return shell.wait_for_status([&](const json& s) { return s["message"] == running && s["tunnel_up"] == true; },
                                 30000);
  };
  auto up = online_on(game_port);
  ASSERT_TRUE(up) << "the world named by the bracketed line never came online";
  EXPECT_TRUE((*up)["rtt_ms"].is_number_integer());
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));

  // A player's chat names the SSH port in every form a player can give it.
  const std::string ssh = std::to_string(ssh_port);
  const uint32_t pass_before = passes->load();
  append_log("[18:06:00] [Server thread/INFO]: <Steve> Local game hosted on port " + ssh + "\r\n" +
             "[18:06:00] [Render thread/INFO]: [CHAT] <Steve> Local game hosted on port " + ssh + "\r\n" +
             "[18:06:02] [Render thread/INFO]: [Not Secure] [CHAT] <Steve> Local game hosted on port [" + ssh +
             "]\r\n" + "[18:06:04] [Render thread/INFO]: [CHAT] [Steve] Local game hosted on port " + ssh + "\r\n" +
             "[18:06:06] [Server thread/INFO]: <Steve> Started serving on " + ssh + "\r\n" +
             "[18:06:08] [Render thread/INFO]: [CHAT] <Steve> 本地游戏已在端口 " + ssh + " 上开启\r\n");
  // Two whole passes after the lines were written.
  ASSERT_TRUE(shell.wait_for_status([&](const json&) { return passes->load() >= pass_before + 3; }, 20000));
  EXPECT_TRUE(online_on(game_port));
  EXPECT_NE(test::read_text(client_config_path()).find("localPort = " + std::to_string(game_port) + "\n"),
            std::string::npos);
  auto through = query_game_status(platform::loopback_v4(public_port), "127.0.0.1", public_port, 1500ms);
  ASSERT_TRUE(through) << "the public port answers as the world, not as SSH";
  EXPECT_EQ(through->status.description, "quillmarsh test world");
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));

  // The world is closed and another opened in a game set to Chinese: a fresh log that names it
  // only in Chinese.
  world.game.stop();
  test::Helper moved = test::start_minecraft_server({moved_port});
  ASSERT_TRUE(moved.wait_for("ready"));
  test::write_text(log, "[19:00:00] [Render thread/INFO]: [System] [CHAT] 本地游戏已在端口 " +
                            std::to_string(moved_port) + " 上开启\n");
  ASSERT_TRUE(online_on(moved_port)) << "the world named by the Chinese line never came online";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));
  EXPECT_TRUE(moved.wait_for("joined friend", 5000));

  ASSERT_EQ(*shell.call("set_enabled", R"({"on":false})"), "null");
  EXPECT_TRUE(processes_running(client_exe_path()).empty());
}

}  // namespace
}  // namespace qm
