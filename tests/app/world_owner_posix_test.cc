// Another account takes the port of a world that closed. Its listener is run as the user nobody
// (setpriv, so the tests need root), as a real Minecraft server with a message of its own or as a
// plain service that greets with a banner; the player's world, frps and frpc are real too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "mc-core/detect.h"
#include "tests/support/frp_support.h"
#include "mc-core/game_status.h"
#include "tests/support/hosting_support.h"
#include "tests/support/net_support.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/proctable.h"
#include "tests/support/process_support.h"
#include "app/state.h"
#include "app/supervisor.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr const char* kImpostorMotd = "not the player's world";

// A program run as the user nobody.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Another account's Minecraft server on the port, or its banner service (an SSH-like greeting).
enum class Impostor { minecraft_server, banner_service };
test::Helper start_impostor(Impostor kind, uint16_t port) {
  std::vector<std::string> argv = {"node", test::node_dir() + "/mc-server.js"};
  if (kind == Impostor::minecraft_server) {
    argv.push_back(std::string("--motd=") + kImpostorMotd);
    argv.push_back(std::to_string(port));
  } else {
    argv.push_back("--banner=" + std::to_string(port));
  }
  return test::Helper(as_nobody(argv), test::node_dir());
}

// What a friend gets from the public port within a moment: a status reply's text, the first
// bytes of anything else, or nothing.
std::string what_a_friend_gets(uint16_t public_port) {
  if (auto answer = query_game_status(platform::loopback_v4(public_port), "127.0.0.1", public_port, 1500ms))
    return "status: " + answer->status.description;
  auto stream = platform::tcp_connect(platform::loopback_v4(public_port), 1500ms);
  if (!stream.ok()) return "";
  stream->set_timeouts(1500ms);
  unsigned char buffer[64];
  long got = stream->receive_once(buffer, sizeof buffer);
  return got > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(got)) : "";
}

class AnotherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running a listener as the user nobody needs root";
  }
};

TEST_F(AnotherAccount, ItsListenersAreNamedAsItsOwn) {
  test::Listener mine;
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(platform::listening_port_holder(mine.port()), platform::PortHolder::this_account);
  EXPECT_TRUE(held_by_player(mine.port()));
  test::HeldPort held;  // bound but not listening: nobody's listener yet
  const uint16_t port = held;
  EXPECT_EQ(platform::listening_port_holder(port), platform::PortHolder::nobody);
  EXPECT_FALSE(held_by_player(port));
  test::Helper theirs = start_impostor(Impostor::banner_service, port);
  ASSERT_TRUE(theirs.wait_for("ready"));
  EXPECT_EQ(platform::listening_port_holder(port), platform::PortHolder::another_account);
  EXPECT_FALSE(held_by_player(port));
  EXPECT_TRUE(platform::listening_ports_of({static_cast<uint32_t>(theirs.pid())}).empty())
      << "a process's sockets count only in the player's own account";
}

TEST_F(AnotherAccount, ItsServerOnTheLoggedPortIsNoWorld) {
  test::HeldPort held;
  const uint16_t port = held;
  test::Helper theirs = start_impostor(Impostor::minecraft_server, port);
  ASSERT_TRUE(theirs.wait_for("ready"));
  ASSERT_TRUE(probe_game(port, 2s)) << "it answers as a game does";
  DiscoverySources sources = system_discovery_sources();
  sources.scan_logs = [port] { return std::optional<uint16_t>(port); };
  sources.java_process_ids = [] { return std::set<uint32_t>{}; };
  EXPECT_EQ(find_lan_port(sources), std::nullopt);
  // Nor once the player's own world answered there a moment ago.
  std::optional<ConfirmedWorld> last = ConfirmedWorld{port, std::chrono::steady_clock::now()};
  EXPECT_EQ(find_lan_port(sources, last, std::chrono::steady_clock::now()), std::nullopt);
}

// The world hosted through the real frps and frpc closes; another account takes its port. From
// the first pass after that, no friend reaches the newcomer and the page never shows it online.
class WorldTakenOver : public AnotherAccount {
 protected:
  class Statuses : public EventSink {
   public:
    void emit(std::string_view, std::string_view payload) override { all.push_back(json::parse(payload)); }
    std::vector<json> all;
  };

  SupervisorDeps deps() {
    SupervisorDeps d = system_supervisor_deps();
    d.sleep = [](std::chrono::milliseconds) {};
    d.ensure_client = [](const std::string&, const platform::ProgressFn&) -> Result<Ok> { return Ok{}; };
    d.send_report = [](const AppConfig&, uint16_t) {};
    // The launcher's log keeps naming the world's port after the world closed.
    DiscoverySources sources = system_discovery_sources();
    sources.scan_logs = [this] { return std::optional<uint16_t>(world_port_); };
    sources.java_process_ids = [] { return std::set<uint32_t>{}; };
    d.find_lan_port = [sources, last = std::make_shared<std::optional<ConfirmedWorld>>()] {
      return find_lan_port(sources, *last, std::chrono::steady_clock::now());
    };
    return d;
  }
  json pass() {
    size_t before = statuses_.all.size();
    run_supervisor_pass(state_, statuses_, deps(), memory_);
    EXPECT_EQ(statuses_.all.size(), before + 1);
    return statuses_.all.back();
  }

  test::DataFolder dir_;
  test::LoopbackHosting hosting_{dir_ / "config.json"};
  AppState& state_ = hosting_.state;
  const test::HeldPort world_hold_;  // for the world, then the newcomer, as long as the test runs
  const uint16_t frps_port_ = hosting_.frps_port, public_port_ = hosting_.public_port, world_port_ = world_hold_;
  SupervisorMemory memory_;
  Statuses statuses_;
};

TEST_F(WorldTakenOver, NeverForwardedNeverOnline) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  for (Impostor kind : {Impostor::minecraft_server, Impostor::banner_service}) {
    const char* what = kind == Impostor::minecraft_server ? "a Minecraft server" : "a banner service";
    std::optional<test::Helper> world = test::start_minecraft_server({world_port_});
    ASSERT_TRUE(world->wait_for("ready")) << what;
    bool online = false;
    for (auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
         !online && std::chrono::steady_clock::now() < deadline;)
      online = pass()["tunnel_up"].get<bool>();
    ASSERT_TRUE(online) << what << ": the player's world is online first";
    ASSERT_EQ(what_a_friend_gets(public_port_), "status: quillmarsh test world");

    world.reset();  // the world closes
    test::Helper theirs = start_impostor(kind, world_port_);
    ASSERT_TRUE(theirs.wait_for("ready")) << what;
    statuses_.all.clear();
    for (int i = 0; i < 3; ++i) {
      json shown = pass();
      EXPECT_FALSE(shown["tunnel_up"].get<bool>()) << what << ", pass " << i << ": " << shown.dump();
      EXPECT_TRUE(shown["world"].is_null()) << what << ", pass " << i << ": " << shown.dump();
      EXPECT_EQ(what_a_friend_gets(public_port_), "") << what << ", pass " << i;
    }
    EXPECT_EQ(statuses_.all.back()["message"], "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…") << what;
    EXPECT_FALSE(statuses_.all.back()["frpc_running"].get<bool>()) << what;
    EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << what;
  }
}

// The game folders that running Java processes name: the player's own, in each launcher's
// layout, give their logs; another account's Java process names a folder that is never looked
// at, however new its log. The processes are node under the name java, idling with the game's
// arguments after their script.
TEST_F(AnotherAccount, OnlyThePlayersJavaProcessesNameGameFolders) {
  test::DataFolder dir;
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // nobody may start bin/java
  std::error_code ec;
  std::filesystem::create_hard_link("/usr/bin/node", bin / "java", ec);
  if (ec) std::filesystem::copy_file("/usr/bin/node", bin / "java");
  test::write_text(bin / "idle.js", "setTimeout(() => {}, 120000);\n");
  std::filesystem::permissions(bin, std::filesystem::perms::all);
  std::filesystem::permissions(bin / "idle.js", std::filesystem::perms::all);
  auto java = [&](const std::filesystem::path& folder) {
    return std::vector<std::string>{(bin / "java").string(), (bin / "idle.js").string(), "--gameDir", folder.string()};
  };
  struct Layout {
    const char* name;
    std::filesystem::path folder;
  };
  const std::vector<Layout> layouts = {
      {"beside the launcher", dir / "Games" / "PCL2 启动器" / ".minecraft"},
      {"each version in its own folder", dir / "HMCL" / ".minecraft" / "versions" / "1.21.1 Fabric"},
  };
  const std::filesystem::path theirs = dir / "nobody" / ".minecraft";
  std::vector<test::Helper> games;
  for (const Layout& l : layouts) games.emplace_back(java(l.folder));
  test::Helper other(as_nobody(java(theirs)));
  const auto log_of = [](const std::filesystem::path& folder) { return folder / "logs" / "latest.log"; };
  auto listed = [&](const std::filesystem::path& log) {
    auto logs = game_log_paths();
    return std::find(logs.begin(), logs.end(), log) != logs.end();
  };
  for (const Layout& l : layouts)
    EXPECT_TRUE(test::wait_until([&] { return listed(log_of(l.folder)); }, 10s)) << l.name;
  ASSERT_TRUE(test::wait_until([&] { return test::process_alive(other.pid()); }, 10s));
  std::this_thread::sleep_for(200ms);  // long enough for its arguments to stand
  EXPECT_FALSE(listed(log_of(theirs))) << "another account's game folder";
  EXPECT_EQ(game_log_paths().size(), launcher_log_paths(dir.path()).size() + layouts.size());

  uint16_t port = 40000;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    test::write_text(log_of(l.folder), "[12:00:00] [Render thread/INFO]: [CHAT] Local game hosted on port " +
                                           std::to_string(++port) + "\n");
    EXPECT_EQ(scan_launcher_logs(game_log_paths()), port) << "the newest log of the player's own game";
  }
  test::write_text(log_of(theirs), "[12:00:00] [Render thread/INFO]: [CHAT] Local game hosted on port 45000\n");
  EXPECT_EQ(scan_launcher_logs(game_log_paths()), port) << "never the other account's";
}

}  // namespace
}  // namespace qm
