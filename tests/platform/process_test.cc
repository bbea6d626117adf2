/*
 * Tests how processes are started, waited for, watched, ended and adopted, using this test program
 * itself as the child. helper() builds the options that start it again in a helper role, which
 * run_helper in main.cc carries out instead of the tests. A role answers through its exit code,
 * its output or a file in the test's TempDir. Roles that linger sleep for 60 seconds, so tests end
 * them by handle or by id.
 */
#include "mc-core/platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/helpers.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

using platform::ChildLifetime;
// Tests loop over both values because a child must start, or fail to start, in the same way under
// either lifetime.
constexpr ChildLifetime kLifetimes[] = {ChildLifetime::outlives_program, ChildLifetime::ends_with_program};

// The first string is the role and the rest are its arguments; run_helper also checks their number
// and returns 100 when they do not fit a role.
platform::StartOptions helper(std::vector<std::string> role_and_args,
                              ChildLifetime lifetime = ChildLifetime::outlives_program) {
  platform::StartOptions options{test::self(), test::helper_args(std::move(role_and_args))};
  options.lifetime = lifetime;
  return options;
}

TEST(Processes, ExitCodesTerminationAndWaiting) {
  for (int code : {0, 3, 255}) {
    // The remainder picks the lifetime: 0 gives outlives_program, while 3 and 255 give
    // ends_with_program. 255 is the largest exit code POSIX passes on through wait.
    auto child = platform::start_process(helper({"exit", std::to_string(code)}, kLifetimes[code % 2]));
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_GT(child->id(), 0);
    auto waited = child->wait();
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(*waited, code);
    // POSIX hands out an exit status once, so the handle has to keep the code that wait()
    // received.
    EXPECT_EQ(child->try_wait().value(), std::optional<int>(code)) << "the code stays known";
  }
  auto running = platform::start_process(helper({"linger"}));
  ASSERT_TRUE(running.ok());
  // An empty value inside a successful result means that the process still runs; a failed query
  // would be an error instead.
  EXPECT_EQ(running->try_wait().value(), std::nullopt);
  ASSERT_TRUE(running->terminate().ok());
  EXPECT_NE(running->wait().value(), 0) << "1 on Windows, 128 + SIGKILL on POSIX";
  // Once a process has been waited for, the system may give its id to another one, so terminate()
  // must fail rather than signal by id.
  EXPECT_FALSE(running->terminate().ok()) << "an ended process is never signalled again";
}

// A watch waits for the end of that very process, wherever its handle went meanwhile.
TEST(Processes, AWatchWaitsForTheEndOfItsProcess) {
  auto child = platform::start_process(helper({"linger"}));
  ASSERT_TRUE(child.ok());
  auto watch = child->watch();
  ASSERT_TRUE(watch.ok()) << watch.error().message;
  std::atomic<bool> ended{false};
  // The watch moves into the thread, while ended is captured by reference and so must outlive it;
  // the join below sees to that.
  std::thread waiter([&, w = std::move(*watch)]() mutable {
    w.wait_for_end();
    ended = true;
  });
  // The handle moves while the thread may already be waiting, so the watch cannot depend on the
  // object it was made from.
  platform::ChildProcess moved = std::move(*child);
  // Gives a watch that returns too early the time to show it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended) << "the process still runs";
  ASSERT_TRUE(moved.terminate().ok());
  (void)test::wait_until([&] { return ended.load(); }, std::chrono::milliseconds(10000), std::chrono::milliseconds(5));
  EXPECT_TRUE(ended) << "the watch saw the end within 10 s";
  if (!ended) std::abort();  // a waiter that never returns cannot be joined
  waiter.join();
  EXPECT_NE(moved.wait().value(), 0) << "the watch reaped nothing: the exit code is still the handle's";
}

TEST(Processes, DroppingTheHandleLeavesTheProcessRunning) {
  // Kept outside the block, because the handle is gone by the time the process is checked and
  // killed.
  int id;
  {
    auto child = platform::start_process(helper({"linger"}));
    ASSERT_TRUE(child.ok());
    id = child->id();
  }
  EXPECT_TRUE(test::process_alive(id));
  test::kill_process(id);
}

TEST(Processes, ArgumentsArriveExactly) {
  test::TempDir dir;
  // Windows passes a single command line that the child splits again, so these are the hard cases
  // for quoting. An argument with a space needs quotes, and a backslash at its end, as in the
  // Program Files path, would escape the closing quote unless it is doubled. The empty argument
  // would vanish without quotes.
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "tab\there",
                                         "quote\"inside",
                                         "trailing\\",
                                         "back\\\\slashes\\\"quote",
                                         "C:\\Program Files\\frp\\",
                                         "-c",
                                         "世界 \xF0\x9F\x8E\xAE",
                                         "{{ .Envs.X }}",
                                         "100%",
                                         "^&|<>"};
  // The role takes the file's name first and writes only what follows it.
  std::vector<std::string> role = {"args", platform::path_to_utf8(dir / "args.txt")};
  role.insert(role.end(), args.begin(), args.end());
  auto child = platform::start_process(helper(role));
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait().value(), 0);
  std::string expected;
  // None of the arguments holds a line break, so one line stands for one argument, and the empty
  // one shows as an empty line.
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(test::read_text(dir / "args.txt"), expected);
}

TEST(Processes, RunsInTheGivenFolder) {
  for (ChildLifetime lifetime : kLifetimes) {
    test::TempDir dir;
    // The name has a space and characters beyond ASCII, so both the start and the path the child
    // reports must carry them through.
    std::filesystem::create_directories(dir / "数据 dir");
    platform::StartOptions options = helper({"cwd", platform::path_to_utf8(dir / "cwd.txt")}, lifetime);
    options.working_dir = dir / "数据 dir";
    auto child = platform::start_process(options);
    ASSERT_TRUE(child.ok()) << child.error().message;
    ASSERT_EQ(child->wait().value(), 0);
    // Compares the folders themselves and not their spelling, since the system may report the
    // current folder by another path, for instance with links resolved.
    EXPECT_TRUE(
        std::filesystem::equivalent(platform::path_from_utf8(test::read_text(dir / "cwd.txt")), dir / "数据 dir"));
  }
}

TEST(Processes, AMissingProgramFailsToStart) {
  for (ChildLifetime lifetime : kLifetimes) {
    test::TempDir dir;
    platform::StartOptions options{dir / test::program_file_name("missing"), {}};
    options.lifetime = lifetime;
    auto r = platform::start_process(options);
    ASSERT_FALSE(r.ok());
    // The failure must come from start_process itself, with the system's reason, and not later as
    // the exit code of a child.
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory) << r.error().message;
  }
}

// A program started to end with ours ends when ours is killed; one started to outlive it lives on.
TEST(Processes, AChildTiedToTheProgramEndsWhenTheProgramIsKilled) {
  for (const char* lifetime : {"ends", "outlives"}) {
    SCOPED_TRACE(lifetime);
    test::TempDir dir;
    // Three processes take part: this test, the program it starts, and the lingering child which
    // that program starts with the lifetime under test.
    auto program = platform::start_process(helper({"start-child", lifetime, platform::path_to_utf8(dir / "id")}));
    ASSERT_TRUE(program.ok()) << program.error().message;
    // The helper writes the id under another name and renames the file, so once it exists the id
    // in it is complete.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / "id"); }, 10000ms, 5ms));
    const uint32_t id = static_cast<uint32_t>(std::stoul(test::read_text(dir / "id")));
    // The process is not this test's own child, so it can be followed only by adopting its id.
    auto grandchild = platform::adopt_process(id);
    ASSERT_TRUE(grandchild.ok()) << grandchild.error().message;
    EXPECT_EQ(grandchild->try_wait().value(), std::nullopt) << "it runs while the program does";
    // The program is killed without a chance to end its child, so the tie must hold without any
    // code run at its exit.
    ASSERT_TRUE(program->terminate().ok());
    (void)program->wait();
    // The tied child has 10 s to end and the wait stops as soon as it does; the other one must
    // still run after 500 ms. A failed query counts as an end.
    const bool ended = test::wait_until(
        [&] {
          auto waited = grandchild->try_wait();
          return !waited || waited->has_value();
        },
        std::string(lifetime) == "ends" ? 10000ms : 500ms, 5ms);
    EXPECT_EQ(ended, std::string(lifetime) == "ends");
    (void)grandchild->terminate();
  }
}

TEST(AdoptedProcesses, WatchedAndEndedLikeChildrenWithoutTheirExitCode) {
  auto child = platform::start_process(helper({"linger"}));
  ASSERT_TRUE(child.ok());
  const int id = child->id();
  auto adopted = platform::adopt_process(static_cast<uint32_t>(id));
  ASSERT_TRUE(adopted.ok()) << adopted.error().message;
  EXPECT_EQ(adopted->id(), id);
  EXPECT_EQ(adopted->try_wait().value(), std::nullopt);
  {
    // A second handle to the same process is moved and then dropped, and neither step may disturb
    // the process or the first handle.
    auto second = platform::adopt_process(static_cast<uint32_t>(id));
    ASSERT_TRUE(second.ok());
    platform::ChildProcess moved = std::move(*second);
    EXPECT_EQ(moved.id(), id) << "a moved handle holds the same process";
  }
  EXPECT_TRUE(test::process_alive(id)) << "dropping an adopted handle never ends the process";
  ASSERT_TRUE(adopted->terminate().ok());
  // The adopted handle learns that the process ended but not how, so a fixed value takes the place
  // of the code. This wait has to return although the parent has not yet collected the exit
  // status.
  EXPECT_EQ(adopted->wait().value(), platform::ChildProcess::kExitCodeUnknown);
  EXPECT_EQ(adopted->try_wait().value(), std::optional<int>(platform::ChildProcess::kExitCodeUnknown));
  EXPECT_FALSE(adopted->terminate().ok()) << "an ended process is never signalled again";
  EXPECT_NE(child->wait().value(), platform::ChildProcess::kExitCodeUnknown) << "the parent learns the code";
}

TEST(AdoptedProcesses, AnEndedOrImpossibleIdIsRefused) {
  int id;
  {
    auto child = platform::start_process(helper({"exit", "0"}));
    ASSERT_TRUE(child.ok());
    id = child->id();
    // On POSIX an ended child keeps its id until its parent waits for it, so without this wait the
    // id would still name a process.
    ASSERT_TRUE(child->wait().ok());
  }  // waited for and closed: the id names nobody now
  EXPECT_FALSE(platform::adopt_process(static_cast<uint32_t>(id)).ok());
  // To POSIX kill, 0 means the caller's own group and -1, which is UINT32_MAX read as a signed
  // number, means every process it may signal; neither may pass for an id.
  EXPECT_FALSE(platform::adopt_process(0).ok());
  EXPECT_FALSE(platform::adopt_process(UINT32_MAX).ok());
}

TEST(Processes, CapturesStandardOutput) {
  auto out =
      platform::run_and_capture(platform::path_to_utf8(test::self()), test::helper_args({"print", "one, two 世界"}));
  ASSERT_TRUE(out);
  // The role also writes a line to the error stream, so an exact match shows that this line was
  // left out.
  EXPECT_EQ(*out, "one, two 世界") << "standard output only";
  // A program that cannot start gives no result at all, which differs from one that ran and
  // printed nothing.
  EXPECT_FALSE(platform::run_and_capture("qm-no-such-program-anywhere", {}));
}

}  // namespace
}  // namespace qm
