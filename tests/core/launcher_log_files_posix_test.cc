// Launcher logs that are not files: discovery passes over them at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/child_support.h"
#include "mc-core/detect.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// An empty launcher name stands for the .minecraft folder directly under appdata; "PCL" gives
// appdata/PCL/.minecraft/logs/latest.log.
std::filesystem::path latest_log(const std::filesystem::path& appdata, const std::string& launcher) {
  return (launcher.empty() ? appdata / ".minecraft" : appdata / launcher / ".minecraft") / "logs" / "latest.log";
}

TEST(LauncherLogFiles, PipesAndDevicesArePassedOverAtOnce) {
  test::DataFolder dir;
  // Makes the folders first, because neither mkfifo nor create_symlink creates missing parents.
  auto place = [&](const std::string& launcher) {
    std::filesystem::path log = latest_log(dir.path(), launcher);
    std::filesystem::create_directories(log.parent_path());
    return log;
  };
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here.
  // /dev/zero opens at once but never reaches an end.
  ASSERT_EQ(mkfifo(place("").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", place("PCL"));
  std::filesystem::create_symlink("/dev/zero", place("CraftTool"));
  ASSERT_EQ(mkfifo(place("PrismLauncher").c_str(), 0600), 0);

  // Gives text because the child's result is compared as output; "none" cannot be mistaken for a
  // port.
  auto scan = [] {
    std::optional<uint16_t> port = scan_launcher_logs();
    return port ? std::to_string(*port) : std::string("none");
  };
  // Run in a child with a time limit, so a scan that hangs fails the test instead of stopping the
  // whole run.
  test::ChildOutcome only_odd = test::run_in_child(scan, 10s);
  ASSERT_TRUE(only_odd.finished) << only_odd.trouble;
  EXPECT_EQ(only_odd.output, "none");

  // The pipes and devices stay in place, so the second scan has to get past them to find port
  // 40000.
  test::write_text(place("HMCL"),
                   "[12:00:01] [Server thread/INFO]: Starting integrated minecraft server version 1.21.1\n"
                   "[12:03:17] [Render thread/INFO]: [System] [CHAT] Local game hosted on port 40000\n");
  test::ChildOutcome with_a_log = test::run_in_child(scan, 10s);
  ASSERT_TRUE(with_a_log.finished) << with_a_log.trouble;
  EXPECT_EQ(with_a_log.output, "40000") << "the real log among them is read";
}

}  // namespace
}  // namespace qm
