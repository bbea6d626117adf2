// Discovery end to end with real processes, real sockets and real log files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "mc-core/detect.h"
#include "tests/support/net_support.h"
#include "mc-core/platform/proctable.h"
#include "tests/support/process_support.h"
#include "tests/support/status_support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::Helper;
using test::ScopedEnv;

// Why a Java process cannot be the game under wine.
constexpr const char* kNoJavaUnderWine =
    "the game here is the host's node under the name java, a Linux process that wine's process tables do "
    "not list; and wine 8.0 gives every socket in the TCP table the owner process 0 (fixed in wine 9.17). "
    "JavaLookalike.* and WindowsProcessTable.* show the Windows tables";

class FindLanPort : public ::testing::Test {
 protected:
  std::string java() { return test::java_lookalike(dir_ / "bin"); }
  std::filesystem::path log() const { return dir_ / ".minecraft" / "logs" / "latest.log"; }
  void write_log(uint16_t port) {
    test::write_text(log(), "[12:00:00] [Server thread/INFO]: Started serving on " + std::to_string(port) +
                                "\n[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " +
                                std::to_string(port) + "\n");
  }
  void append_log(const std::string& lines) {
    std::ofstream out(log(), std::ios::binary | std::ios::app);
    out << lines;
  }
  // The system's sources, counting how often the process tables are read. The status request's
  // time-out is the program's, scaled: a loaded machine may keep a real world from answering
  // within the program's 1.2 s, and what is tested here is where discovery looks, not how fast
  // node answers.
  DiscoverySources counted() {
    DiscoverySources s = system_discovery_sources();
    auto probe = s.probe;
    s.probe = [probe](uint16_t port, std::chrono::nanoseconds timeout) {
      return probe(port, test::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)));
    };
    auto ids = s.java_process_ids;
    s.java_process_ids = [this, ids] {
      ++table_reads_;
      return ids();
    };
    return s;
  }

  test::DataFolder dir_;
  int table_reads_ = 0;
};

TEST_F(FindLanPort, ALogNamingALiveGameAnswersWithoutReadingTheProcessTables) {
  Helper game = test::start_minecraft_server({0});  // on a port of the system's choice
  ASSERT_TRUE(game.wait_for("ready"));
  const std::vector<uint16_t> got = test::ports_of_ready(game);
  ASSERT_EQ(got.size(), 1u);
  const uint16_t port = got[0];
  write_log(port);
  EXPECT_EQ(find_lan_port(counted()), port);
  EXPECT_EQ(table_reads_, 0);
}

TEST_F(FindLanPort, AJavaProcessWithTwoAnsweringPortsGivesTheLowerOne) {
  if (test::under_wine()) GTEST_SKIP() << kNoJavaUnderWine;
  auto ports = test::held_ports(3);
  uint16_t dead = ports[0];
  std::sort(ports.begin() + 1, ports.end());
  Helper game = test::start_minecraft_server({ports[2], ports[1]}, java());
  ASSERT_TRUE(game.wait_for("ready"));
  write_log(dead);

  std::set<uint32_t> java = platform::java_process_ids();
  ASSERT_TRUE(java.count(static_cast<uint32_t>(game.pid())));
  std::set<uint16_t> listening = platform::listening_ports_of({static_cast<uint32_t>(game.pid())});
  EXPECT_EQ(listening, (std::set<uint16_t>{ports[1], ports[2]}));

  EXPECT_EQ(find_lan_port(counted()), ports[1]);
  EXPECT_EQ(table_reads_, 1);
}

TEST_F(FindLanPort, AStaleLogAloneGivesNothing) {
  // The world named by the log was closed: no Minecraft server answers there any more.
  test::ClosedPort dead;
  write_log(dead);
  EXPECT_EQ(find_lan_port(counted()), std::nullopt);
  EXPECT_EQ(table_reads_, 1);
}

TEST_F(FindLanPort, APlayersChatNamingAnotherServiceLeavesTheWorldsPort) {
  auto ports = test::held_ports(2);
  const uint16_t world = ports[0], ssh = ports[1];
  // One process: the world (not a Java program, so only the log can find it) and a service
  // that greets every connection with an SSH banner.
  Helper game = test::start_minecraft_server_with({"--banner=" + std::to_string(ssh)}, {world});
  ASSERT_TRUE(game.wait_for("ready"));
  write_log(world);
  ASSERT_EQ(find_lan_port(counted()), world);

  const std::string p = std::to_string(ssh);
  append_log("[12:01:00] [Server thread/INFO]: <Steve> Local game hosted on port " + p + "\n" +
             "[12:01:00] [Render thread/INFO]: [CHAT] <Steve> Local game hosted on port " + p + "\n" +
             "[12:01:05] [Render thread/INFO]: [Not Secure] [CHAT] <Steve> Local game hosted on port [" + p + "]\n" +
             "[12:01:09] [Render thread/INFO]: [CHAT] [Steve] Started serving on " + p + "\n" +
             "[12:01:12] [Render thread/INFO]: [CHAT] <Steve> 本地游戏已在端口 " + p + " 上开启\n");
  EXPECT_EQ(scan_launcher_logs(), world) << "no chat line counts";
  EXPECT_EQ(find_lan_port(counted()), world);

  // Even a line of the game's own form is only a candidate: the banner is not a game.
  append_log("[12:02:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " + p + "\n");
  EXPECT_EQ(scan_launcher_logs(), ssh);
  EXPECT_EQ(find_lan_port(counted()), std::nullopt);
}

TEST_F(FindLanPort, AJavaPortThatAnswersSomethingElseIsPassedOver) {
  if (test::under_wine()) GTEST_SKIP() << kNoJavaUnderWine;
  auto ports = test::held_ports(2);
  std::sort(ports.begin(), ports.end());
  const uint16_t banner = ports[0], world = ports[1];  // the banner is the lower port
  Helper game = test::start_minecraft_server_with({"--banner=" + std::to_string(banner)}, {world}, java());
  ASSERT_TRUE(game.wait_for("ready"));
  ASSERT_EQ(platform::listening_ports_of({static_cast<uint32_t>(game.pid())}), (std::set<uint16_t>{banner, world}));
  EXPECT_EQ(find_lan_port(counted()), world);
  EXPECT_EQ(table_reads_, 1);
}

// A world that answered a moment ago is not asked again while its port listens; after the
// confirmation's time, or once the world closed, it is asked (and a closed one is forgotten).
TEST_F(FindLanPort, AWorldConfirmedAMomentAgoIsNotAskedAgainWhileItListens) {
  using namespace std::chrono_literals;
  auto ports = test::held_ports(2);
  const uint16_t world = ports[0], other_world = ports[1];
  auto game = std::make_unique<Helper>(test::start_minecraft_server({world, other_world}));
  ASSERT_TRUE(game->wait_for("ready"));
  int asked = 0;
  DiscoverySources sources = counted();
  auto probe = sources.probe;
  sources.probe = [&](uint16_t port, std::chrono::nanoseconds timeout) {
    ++asked;
    return probe(port, timeout);
  };
  std::optional<ConfirmedWorld> last;
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::chrono::milliseconds later;
    std::optional<uint16_t> found;
    int asked;  // status requests made by this step
  };
  const std::vector<Step> steps = {
      {"the first look asks", [&] { write_log(world); }, 0ms, world, 1},
      {"a moment later, the port listens: not asked", [] {}, 1000ms, world, 0},
      {"the log names another world: that one is asked", [&] { write_log(other_world); }, 2000ms, other_world, 1},
      {"back to the first: its confirmation went with the other's", [&] { write_log(world); }, 3000ms, world, 1},
      {"still fresh", [] {}, kConfirmationHolds + 2000ms, world, 0},
      {"the confirmation's time is over: asked again", [] {}, kConfirmationHolds + 3000ms, world, 1},
      {"the world closed within that time: asked, and nothing found", [&] { game.reset(); },
       kConfirmationHolds + 4000ms, std::nullopt, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    asked = 0;
    EXPECT_EQ(find_lan_port(sources, last, t0 + step.later), step.found);
    EXPECT_EQ(asked, step.asked);
  }
  EXPECT_EQ(last, std::nullopt) << "the closed world is forgotten";
}

TEST_F(FindLanPort, NothingGivesNone) {
  // A game served by a program that is not Java, and no log: nothing to find.
  Helper other = test::start_minecraft_server({0});
  ASSERT_TRUE(other.wait_for("ready"));
  EXPECT_EQ(find_lan_port(counted()), std::nullopt);
}

}  // namespace
}  // namespace qm
