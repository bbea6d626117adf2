#include "mc-core/log_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "mc-core/platform/proctable.h"
#include "mc-core/platform/thread.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

std::string opened_line(uint16_t port) {
  return "[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(port) + "\n";
}
const std::string kStopping = "[12:05:40] [Server thread/INFO]: Stopping server\n";

void append(const std::filesystem::path& log, const std::string& text) {
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << text;
}

class GameLogWatchTest : public ::testing::Test {
 protected:
  std::filesystem::path log(const std::string& launcher) const {
    return launcher_log_paths(dir_.path())[launcher == "" ? 0 : launcher == "PCL" ? 1 : 2];
  }
  void start(const std::vector<std::filesystem::path>& logs) {
    watch_ = std::make_unique<GameLogWatch>([this](const WorldNews& n) {
      std::lock_guard lock(lock_);
      news_.push_back(n);
    });
    watch_->watch(logs);
    ASSERT_TRUE(test::wait_until([&] { return watch_->watching(); }, 10s));
  }
  std::vector<WorldNews> news() {
    std::lock_guard lock(lock_);
    return news_;
  }
  // Waits for the first news and gives it.
  std::optional<WorldNews> first_news() {
    if (!test::wait_until([&] { return !news().empty(); }, 10s)) return std::nullopt;
    return news().front();
  }

  test::TempDir dir_;
  std::mutex lock_;
  std::vector<WorldNews> news_;
  std::unique_ptr<GameLogWatch> watch_;
};

TEST_F(GameLogWatchTest, FoldersToWatchStandOrAreTheNearestThatDoes) {
  const std::filesystem::path logs = dir_ / "a" / ".minecraft" / "logs";
  std::filesystem::create_directories(dir_ / "a");
  const auto log = logs / "latest.log";
  EXPECT_EQ(folders_to_watch({log}), (std::set<std::filesystem::path>{dir_ / "a"})) << "only a/ stands";
  std::filesystem::create_directories(logs);
  EXPECT_EQ(folders_to_watch({log}), (std::set<std::filesystem::path>{logs, logs.parent_path()}))
      << "the log's folder and its parent";
}

// Each way a log comes to say something new, with what it said before (if anything).
TEST_F(GameLogWatchTest, EachWayALogComesToSayTheWorldOpenedOrClosed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&log)> before, change;
    WorldLine expected;
  };
  const std::vector<Case> cases = {
      {"a log that appears after the watch began, its folder standing",
       [](const auto& log) { std::filesystem::create_directories(log.parent_path()); },
       [](const auto& log) { test::write_text(log, opened_line(40000)); }, WorldLine{40000}},
      {"a log whose launcher's folder is made later", [](const auto&) {},
       [](const auto& log) { test::write_text(log, opened_line(40001)); }, WorldLine{40001}},
      {"a log replaced while watched (the game's own rotation)",
       [](const auto& log) { test::write_text(log, opened_line(25565)); },
       [](const auto& log) {
         std::filesystem::rename(log, log.parent_path() / "2027-01-01-1.log");
         test::write_text(log, "[12:00:00] [main/INFO]: Setting user: Steve\n" + opened_line(40002));
       },
       WorldLine{40002}},
      {"the world closed", [](const auto& log) { test::write_text(log, opened_line(25565)); },
       [](const auto& log) { append(log, kStopping); }, WorldLine{std::nullopt}},
      {"a player's chat, then the game's own line", [](const auto& log) { test::write_text(log, opened_line(25565)); },
       [](const auto& log) {
         append(log, "[12:00:01] [Render thread/INFO]: [CHAT] <Steve> Local game hosted on port 2222\n");
         append(log, "[12:00:02] [Render thread/INFO]: [CHAT] <Steve> hi\n");
         append(log, kStopping);
       },
       WorldLine{std::nullopt}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path log = dir_ / std::to_string(++n) / "PCL" / ".minecraft" / "logs" / "latest.log";
    std::filesystem::create_directories(dir_ / std::to_string(n));
    c.before(log);
    watch_.reset();
    news_.clear();
    start({log});
    c.change(log);
    std::optional<WorldNews> first = first_news();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->log, log);
    EXPECT_EQ(first->line, c.expected);
  }
}

TEST_F(GameLogWatchTest, WhatALogSaysWhenGivenIsNoNewsAndLogsNoLongerGivenAreLeftAlone) {
  const auto a = log("PCL"), b = log("HMCL");
  test::write_text(a, opened_line(25565));
  test::write_text(b, opened_line(25566));
  start({a, b});
  watch_->watch({b});
  append(a, kStopping);  // no longer watched
  append(b, kStopping);
  std::optional<WorldNews> first = first_news();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->log, b);
  EXPECT_EQ(news().size(), 1u);
}

TEST_F(GameLogWatchTest, WithoutAWatchNothingIsWatchedAndOnlyTheErrorStreamSaysSo) {
  testing::internal::CaptureStderr();
  {
    GameLogWatch watch([](const WorldNews&) { ADD_FAILURE() << "no news without a watch"; },
                       [] { return Result<platform::FolderWatchHandle>(Error{"no watch here"}); });
    watch.watch({log("")});
    test::write_text(log(""), opened_line(25565));
    EXPECT_FALSE(watch.watching());
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("not watched (no watch here)"), std::string::npos) << said;
}

// The watch's thread reads the logs and ends with the watch (hosting switched off) while the
// program's other threads end around it: the page's commands and connections, each on a thread
// of its own. No thread's end may wait for another's. On Windows a thread that ends holds the
// system's loader lock while the runtime's end-of-thread code runs; the log reader once kept
// its buffer in a thread_local, whose destructor the runtime runs with a lock of its own held
// and then calls into the loader, so a command's thread ending at that moment deadlocked with
// the watch's, and every thread started after them with both (seen as a switch-off that never
// answered). Both ends are raced here, round after round.
TEST_F(GameLogWatchTest, TheWatchEndsWhileOtherThreadsComeAndGo) {
  const auto watched = log("PCL");
  test::write_text(watched, opened_line(25565));
  std::atomic<bool> stop{false};
  std::atomic<int> in_flight{0};
  std::mutex shared;
  // Short threads, as many at once as the page's commands may run.
  std::thread churn([&] {
    while (!stop) {
      if (in_flight >= 8) {
        std::this_thread::yield();
        continue;
      }
      ++in_flight;
      platform::start_detached_thread([&] {
        // What a command's thread does: it waits for a lock and a condition, which ask the
        // threads library who it is.
        std::unique_lock hold(shared);
        (void)std::this_thread::get_id();
        hold.unlock();
        --in_flight;
      });
    }
  });
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  int rounds_done = 0;
  std::thread rounds([&] {
    for (int round = 0; round < 300; ++round) {
      GameLogWatch watch([](const WorldNews&) {});
      watch.watch({watched});  // its thread reads the log before this returns
      std::lock_guard hold(lock);
      rounds_done = round + 1;
    }
    std::lock_guard hold(lock);
    done = true;
    finished.notify_all();
  });
  std::unique_lock wait(lock);
  if (!finished.wait_for(wait, test::scaled(60s), [&] { return done; })) {
    // Threads stuck for good cannot be joined, and an orderly exit would wait for them too: say
    // so and end the process outright.
    std::fprintf(stderr, "the watch of round %d never ended: its thread's end waits for another's\n", rounds_done + 1);
    std::fflush(stderr);
    test::kill_process(static_cast<int>(platform::own_process_id()));
  }
  wait.unlock();
  rounds.join();
  stop = true;
  churn.join();
  EXPECT_TRUE(test::wait_until([&] { return in_flight == 0; }, 10s));
}

}  // namespace
}  // namespace qm
