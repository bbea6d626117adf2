// The page's commands away from the window's thread: a slow one never holds up another, those
// that change the settings keep their order, and the limits refuse rather than queue.
#include "shells/shared/command_runner.h"
#include "app/commands.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every command's thread has ended before what it uses goes and before the test returns: a
// thread still ending while the test program exits can crash it under wine (in the thread
// library's own code).
struct ThreadsEndWithTheTest {
  const int before = test::threads_of_this_process();
  ~ThreadsEndWithTheTest() {
    (void)test::wait_until([&] { return test::threads_of_this_process() <= before; }, 10s);
  }
};

// A gate that commands wait at until the test opens it, and a record of the answers.
class Bench {
 public:
  // Blocks the calling command until `open`.
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  CommandRunner::Answer answer_as(std::string label) {
    return [this, label](Result<nlohmann::ordered_json> answer) {
      std::lock_guard lock(mutex_);
      // A text as itself, any other value as JSON.
      std::string text = !answer               ? "error: " + answer.error().message
                         : answer->is_string() ? answer->get<std::string>()
                                               : answer->dump();
      answers_.push_back({label, std::move(text)});
      changed_.notify_all();
    };
  }
  // Waits until `done` holds of the record; false after `timeout` (scaled: under wine on a loaded
  // machine a command's thread can take seconds to start).
  template <class F>
  bool wait(F done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::scaled(timeout), [&] { return done(); });
  }
  bool wait_answers(size_t n, std::chrono::milliseconds timeout = 10s) {
    return wait([&] { return answers_.size() >= n; }, timeout);
  }
  bool wait_held(int n) {
    return wait([&] { return held_ >= n; });
  }
  std::vector<std::pair<std::string, std::string>> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0;
  std::vector<std::pair<std::string, std::string>> answers_;
};

// A handler written with texts: a string argument is given as its text, any other as JSON; the
// answer is read as JSON.
using TextCommand = std::function<Result<std::string>(std::string_view name, std::string_view args)>;
Shell::CommandHandler with_texts(TextCommand command) {
  return {[command](std::string_view name, const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
            Result<std::string> answer = command(name, args.is_string() ? args.get<std::string>() : args.dump());
            if (!answer) return answer.error();
            return nlohmann::ordered_json::parse(*answer);
          },
          kOrderedCommands};
}

TEST(CommandRunner, ASlowCommandNeverHoldsUpAnother) {
  Bench bench;
  const ThreadsEndWithTheTest threads_end;  // after what the commands use, before the runner
  CommandRunner runner(with_texts([&](std::string_view name, std::string_view args) -> Result<std::string> {
    if (name == "status") bench.hold();  // a probe of an address that never answers
    return nlohmann::ordered_json(std::string(name) + " " + std::string(args)).dump();
  }));
  for (int i = 0; i < 3; ++i) runner.submit("status", "{}", bench.answer_as("status"));
  ASSERT_TRUE(bench.wait_held(3)) << "the three probes run side by side";
  runner.submit("get_config", "{}", bench.answer_as("get_config"));
  runner.submit("save_config", R"({"cfg":1})", bench.answer_as("save_config"));
  ASSERT_TRUE(bench.wait_answers(2)) << "answered while every probe still waits";
  std::vector<std::pair<std::string, std::string>> first = bench.answers();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::pair<std::string, std::string>>{{"get_config", "get_config {}"},
                                                                     {"save_config", R"(save_config {"cfg":1})"}}));
  bench.open();
  ASSERT_TRUE(bench.wait_answers(5));
}

TEST(CommandRunner, CommandsThatChangeTheSettingsRunOneAtATimeInOrder) {
  Bench bench;
  std::mutex lock;
  int running = 0, most = 0;
  std::vector<std::string> order;
  const ThreadsEndWithTheTest threads_end;  // after what the commands use, before the runner
  CommandRunner runner(with_texts([&](std::string_view name, std::string_view args) -> Result<std::string> {
    {
      std::lock_guard hold(lock);
      most = std::max(most, ++running);
      order.push_back(std::string(name) + std::string(args));
    }
    if (args == "1") bench.hold();
    std::lock_guard hold(lock);
    --running;
    return std::string("null");
  }));
  runner.submit("save_config", "1", bench.answer_as("1"));
  ASSERT_TRUE(bench.wait_held(1));
  runner.submit("save_config", "2", bench.answer_as("2"));
  runner.submit("set_enabled", "3", bench.answer_as("3"));
  runner.submit("status", "4", bench.answer_as("4"));
  ASSERT_TRUE(bench.wait_answers(1)) << "a command of another kind does not wait for them";
  EXPECT_EQ(bench.answers()[0].first, "4");
  // The two behind the first wait for it (given a moment to jump the queue, they do not).
  EXPECT_FALSE(bench.wait_answers(2, 200ms));
  bench.open();
  ASSERT_TRUE(bench.wait_answers(4));
  std::vector<std::string> answered;
  for (const auto& [label, answer] : bench.answers()) answered.push_back(label);
  EXPECT_EQ(answered, (std::vector<std::string>{"4", "1", "2", "3"}));
  std::lock_guard hold(lock);
  EXPECT_EQ(order, (std::vector<std::string>{"save_config1", "status4", "save_config2", "set_enabled3"}));
  EXPECT_EQ(most, 2) << "only the unordered status ran beside an ordered command";
}

// The program's own set of ordered commands: each command that changes the settings or the
// switch waits behind one that runs; the others run beside it.
TEST(CommandRunner, TheCommandsThatChangeTheSettingsOrTheSwitchWaitTheirTurn) {
  struct Case {
    const char* name;
    bool changes;
  } cases[] = {{"save_config", true}, {"set_enabled", true}, {"get_config", false},
               {"status", false},     {"checkup", false},    {"detect_port_cmd", false}};
  for (const Case& c : cases) {
    Bench bench;
    const ThreadsEndWithTheTest threads_end;  // after what the commands use, before the runner
    CommandRunner runner(with_texts([&](std::string_view, std::string_view args) -> Result<std::string> {
      if (args == "first") bench.hold();
      return std::string("null");
    }));
    runner.submit("save_config", "first", bench.answer_as("first"));
    ASSERT_TRUE(bench.wait_held(1));
    runner.submit(c.name, "{}", bench.answer_as(c.name));
    if (c.changes)
      EXPECT_FALSE(bench.wait_answers(1, 200ms)) << c.name << " ran beside a running save_config";
    else
      EXPECT_TRUE(bench.wait_answers(1)) << c.name << " waited for a running save_config";
    bench.open();
    ASSERT_TRUE(bench.wait_answers(2)) << c.name;
  }
}

TEST(CommandRunner, CallsBeyondTheLimitsAreRefusedAtOnce) {
  Bench bench;
  const ThreadsEndWithTheTest threads_end;  // after what the commands use, before the runner
  CommandRunner runner(with_texts([&](std::string_view, std::string_view args) -> Result<std::string> {
                         if (args == "slow") bench.hold();
                         return std::string("null");
                       }),
                       CommandRunnerLimits{2, 2});
  runner.submit("status", "slow", bench.answer_as("status"));
  runner.submit("status", "slow", bench.answer_as("status"));
  runner.submit("save_config", "slow", bench.answer_as("save"));
  runner.submit("save_config", "{}", bench.answer_as("save"));
  ASSERT_TRUE(bench.wait_held(3));
  std::thread::id refused_on;
  runner.submit("get_config", "{}", [&](Result<nlohmann::ordered_json> answer) {
    refused_on = std::this_thread::get_id();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "命令 `get_config` 被拒绝：已有 2 个命令在运行");
  });
  EXPECT_EQ(refused_on, std::this_thread::get_id()) << "refused on the caller's thread, without waiting";
  runner.submit("set_enabled", "{}", bench.answer_as("refused"));
  ASSERT_TRUE(bench.wait_answers(1));
  EXPECT_EQ(bench.answers()[0],
            std::make_pair(std::string("refused"),
                           std::string("error: 命令 `set_enabled` 被拒绝：已有 2 个修改设置的命令在等待")));
  bench.open();
  ASSERT_TRUE(bench.wait_answers(5));
  // Room again once the slow ones have answered.
  runner.submit("get_config", "{}", bench.answer_as("again"));
  runner.submit("set_enabled", "{}", bench.answer_as("again"));
  ASSERT_TRUE(bench.wait_answers(7));
  EXPECT_EQ(bench.answers()[5].second, "null");
  EXPECT_EQ(bench.answers()[6].second, "null");
}

TEST(CommandRunner, ACommandThatThrowsIsAnsweredWithTheReason) {
  Bench bench;
  const ThreadsEndWithTheTest threads_end;  // after what the commands use, before the runner
  CommandRunner runner(with_texts(
      [](std::string_view, std::string_view) -> Result<std::string> { throw std::runtime_error("out of luck"); }));
  runner.submit("status", "{}", bench.answer_as("status"));
  runner.submit("save_config", "{}", bench.answer_as("save"));
  ASSERT_TRUE(bench.wait_answers(2));
  for (const auto& [label, answer] : bench.answers())
    EXPECT_EQ(answer,
              "error: command `" + std::string(label == "save" ? "save_config" : "status") + "` failed: out of luck");
}

}  // namespace
}  // namespace qm
