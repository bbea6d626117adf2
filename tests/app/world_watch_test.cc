// The watch of the world's own process, with real processes standing in for the world: its end
// is told at once, once, and stops the client that forwards its port without waiting for a pass.
#include "app/world_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "tests/support/process_support.h"
#include "tests/support/status_recorder.h"
#include "tests/support/status_support.h"
#include "app/supervisor.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kWorldPort = 25999;

// A lingering program in the world's place, ended by the test as a crash ends the game.
struct StandInWorld {
  StandInWorld() {
    Result<platform::ChildProcess> started =
        platform::start_process({test::lingering_program().program, test::lingering_program().args});
    if (started) process = std::move(*started);
  }
  ~StandInWorld() { crash(); }
  void crash() {
    (void)process.terminate();
    (void)process.wait();
  }
  uint32_t id() const { return static_cast<uint32_t>(process.id()); }
  WorldWatch::FindProcess finder() const {
    return [id = id()](uint16_t port) { return port == kWorldPort ? std::optional<uint32_t>(id) : std::nullopt; };
  }
  platform::ChildProcess process;
};

TEST(WorldWatch, TheWorldsEndIsToldOnceToTheLastCallerOnly) {
  StandInWorld world;
  WorldWatch watch(world.finder());
  std::atomic<int> first{0}, last{0};
  watch.follow(kWorldPort, [&] { ++first; });
  watch.follow(kWorldPort, [&] { ++last; });
  EXPECT_EQ(watch.watched(), std::optional<uint32_t>(world.id()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(last, 0) << "the world runs";
  world.crash();
  EXPECT_TRUE(test::wait_until([&] { return last == 1; }, 5000ms, 1ms)) << "its end is told at once";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first, 0) << "replaced by the later call";
  EXPECT_EQ(last, 1) << "told once";
}

TEST(WorldWatch, AnotherPortOrNoneEndsTheWatch) {
  struct Case {
    const char* what;
    std::optional<uint16_t> next;
  };
  for (const Case& c : {Case{"no port", std::nullopt}, Case{"another port", uint16_t(kWorldPort + 1)}}) {
    StandInWorld world;
    WorldWatch watch(world.finder());
    std::atomic<int> told{0};
    watch.follow(kWorldPort, [&] { ++told; });
    watch.follow(c.next, [&] { ++told; });
    EXPECT_EQ(watch.watched(), std::nullopt) << c.what;
    world.crash();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told, 0) << c.what << ": not watched any more";
  }
}

// The port's process may show only at a later pass (a world that is not the player's Java
// process never does): it is looked up again, not at every pass. A world that ended is looked
// for anew on its port.
TEST(WorldWatch, APortIsLookedUpAgainUntilItsProcessIsFound) {
  StandInWorld world;
  std::atomic<bool> findable{false};
  std::atomic<int> lookups{0};
  WorldWatch watch(
      [&, id = world.id()](uint16_t) {
        ++lookups;
        return findable ? std::optional<uint32_t>(id) : std::nullopt;
      },
      200ms);
  watch.follow(kWorldPort, [] {});
  EXPECT_EQ(watch.watched(), std::nullopt);
  findable = true;
  watch.follow(kWorldPort, [] {});
  EXPECT_EQ(lookups, 1) << "not looked up again at once";
  std::this_thread::sleep_for(200ms);
  std::atomic<bool> told{false};
  watch.follow(kWorldPort, [&] { told = true; });
  EXPECT_EQ(watch.watched(), std::optional<uint32_t>(world.id()));
  world.crash();
  ASSERT_TRUE(test::wait_until([&] { return told.load(); }, 5000ms, 1ms));
  findable = false;  // no world on the port now
  watch.follow(kWorldPort, [] {});
  EXPECT_EQ(watch.watched(), std::nullopt) << "the ended world's watch is let go once told";
}

// The world is the Java process of the player's own that listens on the port: found through the
// system's socket table, as discovery finds it; a port that no Java process holds has none.
TEST(WorldProcess, IsTheJavaProcessThatListensOnThePort) {
  if (test::under_wine()) GTEST_SKIP() << "wine 8.0 names no socket's owner";
  test::TempDir dir;
  test::Helper game = test::start_minecraft_server({0}, test::java_lookalike(dir / "bin"));
  ASSERT_TRUE(game.wait_for("ready"));
  std::vector<uint16_t> ports = test::ports_of_ready(game);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(world_process_of(ports[0]), std::optional<uint32_t>(static_cast<uint32_t>(game.pid())));
  test::Listener not_java;
  EXPECT_EQ(world_process_of(not_java.port()), std::nullopt);
}

// A pass starts the client; then the world crashes. Its client is stopped without another pass
// (the pause would last seconds), and the next pass says why.
TEST(WorldWatch, AWorldsCrashStopsItsClientBeforeTheNextPass) {
  test::DataFolder dir;
  AppConfig config = default_config();
  config.server = "127.0.0.1";
  config.token = "t";
  AppState state(config, dir / "config.json");
  switch_hosting_on(state);
  StandInWorld world;
  auto watch = std::make_shared<WorldWatch>(world.finder());
  int client_id = -1;
  SupervisorDeps deps{
      .sleep = [](std::chrono::milliseconds) {},
      .find_lan_port = [] { return std::optional<uint16_t>(kWorldPort); },
      .ensure_client = [](const std::string&, const platform::ProgressFn&) -> Result<Ok> { return Ok{}; },
      .write_client_config = [](const AppConfig&, uint16_t) -> Result<std::filesystem::path> {
        return client_config_path();
      },
      .start_client = [&]() -> Result<platform::ChildProcess> {
        auto child = platform::start_process(
            {test::lingering_program().program, test::lingering_program().args, std::nullopt, true});
        if (child) client_id = child->id();
        return child;
      },
      .send_report = [](const AppConfig&, uint16_t) {},
      .poll_sleep = [](std::chrono::milliseconds) {},
      .watch_world = [watch](std::optional<uint16_t> forwarded,
                             std::function<void()> ended) { watch->follow(forwarded, std::move(ended)); },
  };
  test::StatusRecorder events;
  SupervisorMemory memory;
  run_supervisor_pass(state, events, deps, memory);
  ASSERT_TRUE(view_hosting(state).running) << "the pass started the client";
  EXPECT_EQ(watch->watched(), std::optional<uint32_t>(world.id())) << "and watches its world";
  const uint64_t woken_before = wake_count(state);
  world.crash();
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(client_id); }, 5000ms, 1ms))
      << "the client is stopped with no pass between";
  // The watch tells the news once the client has ended: the next pass comes after it.
  EXPECT_TRUE(test::wait_until([&] { return wake_count(state) != woken_before; }, 5000ms, 1ms))
      << "the supervisor is woken with the world's end";
  EXPECT_FALSE(view_hosting(state).stored);
  (void)events.take();
  deps.find_lan_port = [] { return std::optional<uint16_t>(); };
  run_supervisor_pass(state, events, deps, memory);
  std::vector<nlohmann::ordered_json> statuses = events.take();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().value("message", ""), "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…");
  stop_client(state);
}

}  // namespace
}  // namespace qm
