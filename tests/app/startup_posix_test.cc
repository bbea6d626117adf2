// Start-up with settings files that only POSIX can put in its way: named pipes and devices, and
// a folder another user may not write.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/support/child_support.h"
#include "mc-core/config.h"
#include "tests/support/headless_shell.h"
#include "mc-core/platform/env.h"
#include "tests/support/settings_fixtures.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace settings_fixtures;

using nlohmann::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// A named pipe opened for reading blocks until a writer opens it, and /dev/zero never reaches an
// end, so a plain read of either would hang start-up or never finish. Each case therefore runs in
// a child process with a 15 s limit, where a stall shows up as an unfinished child. The odd entry
// sits in one of two places and the outcome differs: in the data directory it blocks the path the
// save must write, beside the program it does not.
TEST_F(StartUp, NamedPipesAndDevicesInEitherPlaceNeitherStallNorStopIt) {
  struct Case {
    const char* name;
    bool beside_exe;
    bool pipe;  // else a link to /dev/zero
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a named pipe beside the program", true, true, "不是普通文件，而是命名管道"},
      {"a link to /dev/zero beside the program", true, false, "不是普通文件，而是字符设备"},
      {"a named pipe in the data directory", false, true, "不是普通文件，而是命名管道"},
      {"a link to /dev/zero in the data directory", false, false, "不是普通文件，而是字符设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both places are emptied so that no case sees the last one's leavings: the entry beside the
    // program outlives its case, and mkfifo or create_symlink would fail on a name already taken.
    // Removing a symlink removes the link and not /dev/zero.
    std::filesystem::remove(beside_exe_);
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const std::filesystem::path odd = c.beside_exe ? beside_exe_ : in_data_dir();
    if (c.pipe)
      ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", odd);

    // The whole start-up, the supervisor's first pass included, then one save from the page.
    test::ChildOutcome started = test::run_in_child(
        [&] {
          test::HeadlessShell shell;
          run(shell);
          // The child shares no memory with the test, so what it saw travels back as one JSON text
          // and is checked by the parent.
          json out;
          // A supervisor that never reports becomes null here, which the parent's is_object check
          // turns into a readable failure.
          out["first"] =
              shell.wait_for_status([](const json& s) { return s["message"] == "已停止"; }, 10000).value_or(nullptr);
          // Read before the save, so it shows the settings start-up fell back to. After the save
          // the server would be the page's own.
          out["server"] = json::parse(*shell.call("get_config"))["server"];
          Result<std::string> saved = shell.call("save_config", page_settings("t"));
          out["saved"] = saved ? *saved : saved.error().message;
          out["after"] = json::parse(*shell.call("status"))["notice"];
          return out.dump();
        },
        15s);
    ASSERT_TRUE(started.finished) << started.trouble;
    json out = json::parse(started.output);
    ASSERT_TRUE(out["first"].is_object()) << "no status from the supervisor";
    const std::string notice = out["first"]["notice"];
    EXPECT_NE(notice.find("设置文件 " + platform::path_to_utf8(odd) + " 无法读取：" + c.reason), std::string::npos)
        << notice;
    EXPECT_EQ(out["server"], default_config().server);
    EXPECT_EQ(out["saved"], "null");
    EXPECT_TRUE(out["after"].is_null());
    // Reading config.json back also shows that the save left ordinary, decodable settings at that
    // path, even where a pipe or device link stood before.
    EXPECT_EQ(decode_config(read_text(in_data_dir()))->server, "mc.example.org");
    // The odd entry in the data directory was moved aside, as it was; the one beside the
    // program stays in its place.
    std::filesystem::path kept = c.beside_exe ? odd : folder() / "config.json.broken";
    // symlink_status looks at the entry itself. Following the link would report the character
    // device behind it and the comparison with symlink would fail.
    auto kind = std::filesystem::symlink_status(kept).type();
    EXPECT_EQ(kind, c.pipe ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
  }
}

// The save has two ways to go, and both must be closed: moving the old file aside needs a writable
// folder, and writing over the file would lose settings nobody could read. It must fail, leave the
// disk as it was and still apply the new settings in memory.
TEST_F(StartUp, ASaveThatCannotKeepTheOldFileFailsAndTheNoticeStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Nobody may write the file but not its folder: the only save possible would go over it.
  const std::string broken = R"({"server":"mine",})";
  write_text(in_data_dir(), broken);
  // Only the file changes hands, the folder does not. User 65534 could thus overwrite config.json,
  // which is the temptation this test sets up.
  ASSERT_EQ(chown(in_data_dir().c_str(), 65534, 65534), 0);
  test::ChildOutcome tried = test::run_in_child(
      [&] {
        // The group goes first, because setgid is refused once the root user id is given up. The
        // change is confined to the child, so the parent stays root for the checks and the
        // clean-up.
        if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot become nobody");
        RegisteringShell shell;
        run(shell);
        // The save comes before the notice and token_set are read, so both describe the state
        // after the failed attempt.
        Result<std::string> saved = shell.call("save_config", page_settings("t"));
        json out = {{"saved", saved ? *saved : saved.error().message},
                    {"notice", notice_of(shell)},
                    {"token_set", json::parse(*shell.call("get_config"))["token_set"]}};
        return out.dump();
      },
      15s);
  ASSERT_TRUE(tried.finished) << tried.trouble;
  json out = json::parse(tried.output);
  EXPECT_EQ(out["saved"],
            "无法读取的旧设置文件不会被覆盖，而它旁边无法新建文件：没有权限：请确认当前账户可以写入这个文件夹、"
            "安全软件没有拦截，然后再试（系统原话：Permission denied (os error 13)）");
  EXPECT_NE(out["notice"].get<std::string>().find("无法读取"), std::string::npos);
  EXPECT_EQ(out["token_set"], true) << "the new settings (the token) hold for this run";
  EXPECT_EQ(read_text(in_data_dir()), broken);
  // The failed save leaves no temporary or .broken file behind.
  EXPECT_EQ(names_in_folder(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace qm
