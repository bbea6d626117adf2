/*
 * Asks the platform layer about real processes and compares the answers with what was started. All
 * but the last test copy this program under a chosen name, start the copy with helper arguments,
 * and look for it by id, name, path or command line. The tests that end a copy do so in a fixed
 * order: terminate, wait, drop the ChildProcess, then ask again, because on Windows an open handle
 * keeps an ended process known to the system. The last test asks who holds a port that this
 * program itself listens on.
 */
#include "mc-core/platform/proctable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/platform/helpers.h"
#include "mc-core/platform/process.h"
#include "tests/support/support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A copy of this program named like Java, listening on a port of its own.
class JavaLookalike : public ::testing::Test {
 protected:
  // The name of the copied file is what makes the process look like Java. The helper reports its
  // port through a file in dir_, so the file's appearance is the sign that the child is up.
  void SetUp() override {
    std::filesystem::path java = dir_ / test::program_file_name("javaw");
    std::filesystem::copy_file(test::self(), java);
    auto started =
        platform::start_process({java, test::helper_args({"listen", platform::path_to_utf8(dir_ / "port")})});
    ASSERT_TRUE(started.ok()) << started.error().message;
    child_ = std::move(*started);
    auto deadline = std::chrono::steady_clock::now() + test::scaled(30s);
    while (!std::filesystem::exists(dir_ / "port")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lookalike never listened";
      // A child that ended early fails the test here at once instead of using up the whole
      // deadline.
      ASSERT_FALSE(child_->try_wait().value()) << "the lookalike ended";
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream(dir_ / "port") >> port_;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so there may be no child to
    // end.
    if (child_) {
      child_->terminate();
      child_->wait();
    }
  }

  // Declared before child_ and so destroyed after it: the folder with the copied program outlives
  // the process object.
  test::TempDir dir_;
  std::optional<platform::ChildProcess> child_;
  uint16_t port_ = 0;
};

TEST_F(JavaLookalike, IsListedWithItsListeningPort) {
  std::set<uint32_t> ids = platform::java_process_ids();
  uint32_t id = static_cast<uint32_t>(child_->id());
  ASSERT_TRUE(ids.count(id)) << "a process named " << test::program_file_name("javaw") << " is Java";
  // The same program under its own name is the counterpart: the name decides, not the file's
  // contents.
  EXPECT_FALSE(ids.count(static_cast<uint32_t>(test::process_id_of_self()))) << "this test program is not";
  // The skip stands after the checks on ids, so those still count under wine.
  if (test::under_wine())
    GTEST_SKIP() << "wine 8.0 gives every socket in the TCP table the owner process 0 (fixed in wine 9.17); "
                    "the joining of owners and ports is tested on injected tables";
  std::set<uint16_t> ports = platform::listening_ports_of({id});
  EXPECT_TRUE(ports.count(port_)) << "port " << port_;
  EXPECT_TRUE(platform::listening_ports_of({}).empty());
}

// A game's launcher names the game folder on the Java command line; the lookalike's arguments
// come back as they were given, spaces and Chinese included.
TEST(OwnJavaCommandLines, GiveEachJavaProcessesArgumentsAsStarted) {
  test::TempDir dir;
  const std::filesystem::path java = dir / test::program_file_name("java");
  std::filesystem::copy_file(test::self(), java);
  const std::string folder = platform::path_to_utf8(dir / "我的 游戏" / ".minecraft");
  const std::vector<std::string> args = test::helper_args({"linger", "--gameDir", folder, "--width", "854"});
  auto child = platform::start_process({java, args});
  ASSERT_TRUE(child.ok()) << child.error().message;
  std::vector<std::string> expected = {platform::path_to_utf8(java)};
  expected.insert(expected.end(), args.begin(), args.end());
  // Compares everything after the program's name; the first element counts only towards the
  // length. The sizes are compared first, so both ranges past begin() + 1 are valid and equally
  // long.
  auto listed = [&] {
    for (const std::vector<std::string>& line : platform::own_java_command_lines())
      if (line.size() == expected.size() && std::equal(line.begin() + 1, line.end(), expected.begin() + 1)) return true;
    return false;
  };
  // Polled, since the list need not show the child's arguments the moment start_process returns.
  // After the end of the process a single look has to do.
  EXPECT_TRUE(test::wait_until(listed, std::chrono::seconds(10)));
  ASSERT_TRUE(child->terminate().ok());
  ASSERT_TRUE(child->wait().ok());
  *child = platform::ChildProcess();  // closed: nothing holds the ended process any more
  EXPECT_FALSE(listed()) << "an ended process";
}

// Our tunnel client is found among the running processes by its program's path.
TEST(RunningProcesses, EachWithItsProgramAndStartTime) {
  test::TempDir dir;
  const std::filesystem::path program = dir / test::program_file_name("frpc");
  std::filesystem::copy_file(test::self(), program);
  auto copy = platform::start_process({program, test::helper_args({"linger"})});
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  // Returns a copy of the entry, because the list it comes from is gone when the lambda returns;
  // nullopt means that no running process has the id.
  auto find = [](int id) -> std::optional<platform::ProcessEntry> {
    for (platform::ProcessEntry& e : platform::running_processes())
      if (static_cast<int>(e.id) == id) return e;
    return std::nullopt;
  };
  std::optional<platform::ProcessEntry> self = find(test::process_id_of_self());
  ASSERT_TRUE(self.has_value());
  // Compares the files themselves, so another spelling of the same path passes. The copy's path
  // below has to match as written.
  EXPECT_TRUE(std::filesystem::equivalent(self->program, test::self())) << platform::path_to_utf8(self->program);
  std::optional<platform::ProcessEntry> client = find(copy->id());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->program, program);
  // Not strictly greater: two starts within one tick of the system's clock carry the same time.
  EXPECT_GE(client->started, self->started) << "started later";
  EXPECT_EQ(platform::program_of(static_cast<uint32_t>(copy->id())), program);
  ASSERT_TRUE(copy->terminate().ok());
  ASSERT_TRUE(copy->wait().ok());
  // Kept now, because the next line replaces the object that knows the id.
  const int id = copy->id();
  copy = platform::ChildProcess();  // closed: nothing holds the ended process any more
  EXPECT_FALSE(platform::program_of(static_cast<uint32_t>(id)).has_value());
  EXPECT_FALSE(find(id).has_value());
}

// How a running process was started and which file it runs, as adoption checks a leftover client.
TEST(RunningProcesses, TellHowTheyWereStartedAndWhatFileTheyRun) {
  test::TempDir dir;
  const std::filesystem::path program = dir / test::program_file_name("frpc");
  std::filesystem::copy_file(test::self(), program);
  // The arguments are chosen to be hard to quote. On a Windows command line the first one after
  // "linger" needs quotes for its space, and its last backslash must then be doubled so that it
  // does not escape the closing quote.
  const std::vector<std::string> args = test::helper_args({"linger", "a b\\", "-c", "C:\\x y\\frpc.toml"});
  auto copy = platform::start_process({program, args});
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  const auto id = static_cast<uint32_t>(copy->id());
  EXPECT_TRUE(platform::process_runs_file(id, program));
  EXPECT_FALSE(platform::process_runs_file(id, test::self())) << "a copy is another file";
  if (test::under_wine()) {
    // Here nullopt means "cannot tell", which is a different answer from false, "started
    // otherwise".
    EXPECT_EQ(platform::process_started_as(id, program, args), std::nullopt)
        << "wine 8.0 knows no ProcessCommandLineInformation and refuses to read another process's memory";
  } else {
    // Both nullopt and false differ from true, so the loop asks again after either and stops at
    // the first true or after 10 seconds.
    std::optional<bool> as_started;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         as_started != true && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
      as_started = platform::process_started_as(id, program, args);
    EXPECT_EQ(as_started, true) << "exactly as started, quoting and all";
    // One argument too few and one too many. They are tried only after the full list was
    // confirmed, so a false cannot come from asking too early.
    std::vector<std::string> fewer(args.begin(), args.end() - 1), more = args;
    more.push_back("");
    EXPECT_EQ(platform::process_started_as(id, program, fewer), false);
    EXPECT_EQ(platform::process_started_as(id, program, more), false) << "an empty argument counts";
    EXPECT_EQ(platform::process_started_as(id, dir / "other", args), false);
  }
  ASSERT_TRUE(copy->terminate().ok());
  ASSERT_TRUE(copy->wait().ok());
  copy = platform::ChildProcess();
  // Accepts false as well as nullopt: with the process gone, either is a fair answer, but never
  // true.
  EXPECT_NE(platform::process_started_as(id, program, args), true);
  EXPECT_FALSE(platform::process_runs_file(id, program));
}

// The holder is asked for twice, with the socket open and after its release; the second answer is
// the same under wine, as it needs no owner.
TEST(ListeningPortHolder, ThisProgramsListenerIsItsOwnAccounts) {
  test::Listener listener;
  ASSERT_TRUE(listener.ok());
  // Wine 8.0 gives every socket in the TCP table the owner process 0 (fixed in wine 9.17).
  EXPECT_EQ(platform::listening_port_holder(listener.port()),
            test::under_wine() ? platform::PortHolder::unknown : platform::PortHolder::this_account);
  const uint16_t port = listener.port();
  listener.release();
  EXPECT_EQ(platform::listening_port_holder(port), platform::PortHolder::nobody);
}

}  // namespace
}  // namespace qm
