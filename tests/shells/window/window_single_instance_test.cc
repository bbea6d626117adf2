// One running copy with the window: a second start brings the window to the front and ends;
// a copy killed outright blocks nothing; the system's request to end closes the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "mc-core/platform/process.h"
#include "tests/support/proc_support.h"
#include "shells/shared/single_instance.h"
#include "tests/support/test_support.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

std::string first_word(const std::optional<std::string>& output) {
  std::istringstream in(output.value_or(""));
  std::string word;
  in >> word;
  return word;
}

std::optional<RunningCopy> running_copy(const std::filesystem::path& appdata) {
  return decode_running_copy(test::read_text(appdata / "quillmarsh-mc" / "instance.lock"));
}

TEST(WindowSingleInstance, ASecondStartBringsTheWindowToTheFrontAndEnds) {
  test::DataFolder dir;
  auto page = std::make_unique<test::WebDriver>(QM_TEST_PROGRAM);
  ASSERT_TRUE(page->wait_text("#state", "未开服"));
  std::optional<RunningCopy> first = running_copy(dir.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->shell, "window");

  // Another window has the focus (here the root: there is no window manager).
  const std::string focused = "return String(document.hasFocus());";
  std::string root = first_word(platform::run_and_capture("xdotool", {"search", "--maxdepth", "0", "--name", ""}));
  ASSERT_FALSE(root.empty());
  (void)platform::run_and_capture("xdotool", {"mousemove", "0", "0"});
  (void)platform::run_and_capture("xdotool", {"windowfocus", "--sync", root});
  ASSERT_TRUE(page->wait_script(focused, "false"));

  test::Helper second({QM_TEST_PROGRAM});
  EXPECT_EQ(second.wait_exit(10000), 0) << "the second start ends";
  EXPECT_TRUE(page->wait_script(focused, "true")) << "the window came to the front";
  EXPECT_EQ(test::processes_running(QM_TEST_PROGRAM).size(), 1u);

  // Killed outright: the next start runs, with a door of its own.
  std::vector<int> ours = test::processes_running(QM_TEST_PROGRAM);
  ASSERT_EQ(ours.size(), 1u);
  kill(ours[0], SIGKILL);
  page.reset();
  test::Helper next({QM_TEST_PROGRAM});
  std::optional<RunningCopy> now;
  (void)test::wait_until([&] { return (now = running_copy(dir.path())) && now != first; },
                         std::chrono::milliseconds(10000), std::chrono::milliseconds(50));
  ASSERT_TRUE(now && now != first) << "the next start did not take the lock";
  EXPECT_EQ(now->shell, "window");
  EXPECT_EQ(next.wait_exit(500), -1) << "it runs";
}

// A shutdown, kill or the terminal's Ctrl-C close the window as its close button does: the
// program ends cleanly, not by the signal.
TEST(WindowSingleInstance, TheSystemsRequestToEndClosesTheWindow) {
  test::DataFolder dir;
  test::Helper program({QM_TEST_PROGRAM});
  ASSERT_TRUE(test::wait_until([&] { return running_copy(dir.path()).has_value(); }, std::chrono::milliseconds(30000),
                               std::chrono::milliseconds(50)))
      << "the window's copy runs";
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.wait_exit(10000), 0);
}

}  // namespace
}  // namespace qm
