// One running copy: the lock in the data folder across real processes, what it holds, and
// how a second start finds the first.
#include "single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_support.h"
#include "test_support.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(RunningCopy, WrittenAndReadBackOnlyWhole) {
  const RunningCopy browser{"browser", 40123, std::string(64, 'f'), "http://127.0.0.1:40123/#" + std::string(64, 'f')};
  const RunningCopy window{"window", 1, "s", ""};
  for (const RunningCopy& copy : {browser, window}) EXPECT_EQ(decode_running_copy(encode_running_copy(copy)), copy);
  const std::string text = encode_running_copy(browser);
  const std::vector<std::string> unusable = {
      "",
      text.substr(0, text.size() / 2),  // half written
      R"({"shell":"browser","port":40123})",
      R"({"shell":"browser","secret":"s"})",
      R"({"shell":"other","port":40123,"secret":"s"})",
      R"({"shell":"window","port":0,"secret":"s"})",
      R"({"shell":"window","port":65536,"secret":"s"})",
      R"({"shell":"window","port":-1,"secret":"s"})",
      R"({"shell":"window","port":"40123","secret":"s"})",
      R"({"shell":"window","port":40123,"secret":""})",
      "[1,2]",
  };
  for (const std::string& t : unusable) EXPECT_FALSE(decode_running_copy(t)) << t;
}

// A child process that takes the lock, publishes `copy` and then waits until it is killed.
class Holder {
 public:
  Holder(const std::filesystem::path& path, const RunningCopy& copy) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      auto taken = platform::try_lock_file(path);
      if (!taken || !*taken) _exit(3);
      InstanceLock lock(std::move(**taken), path);
      if (!lock.publish(copy)) _exit(4);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    held_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Holder() { kill_now(); }
  bool held() const { return held_; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class Lock : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "quillmarsh-mc" / "instance.lock"; }
  // Whether this process could take the lock now (it lets go at once).
  bool free_now() {
    auto taken = platform::try_lock_file(path());
    return taken.ok() && taken->has_value();
  }
  test::TempDir dir_;
  const RunningCopy copy_{"browser", 40123, std::string(64, 'e'), "http://127.0.0.1:40123/#" + std::string(64, 'e')};
};

TEST_F(Lock, ASecondStartFindsTheFirstAndAKilledOneBlocksNothing) {
  Claim first = claim_instance(path(), 1s);
  ASSERT_TRUE(first.lock) << first.trouble;
  EXPECT_FALSE(first.held_elsewhere);
  ASSERT_TRUE(first.lock->publish(copy_).ok());
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the secret";

  // Another process finds this one.
  test::ChildOutcome second = test::run_in_child(
      [&] {
        Claim claim = claim_instance(path(), 1s);
        return claim.running ? encode_running_copy(*claim.running) : "no copy: " + claim.trouble;
      },
      10s);
  ASSERT_TRUE(second.finished) << second.trouble;
  EXPECT_EQ(second.output, encode_running_copy(copy_));
  first.lock.reset();

  // A holder killed with SIGKILL leaves its file behind, and the next start takes the lock.
  {
    Holder holder(path(), copy_);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(free_now());
    holder.kill_now();
  }
  ASSERT_TRUE(std::filesystem::exists(path()));
  Claim next = claim_instance(path(), 1s);
  EXPECT_TRUE(next.lock) << next.trouble;
}

TEST_F(Lock, AHolderThatSaysNothingIsReportedAfterThePatience) {
  std::filesystem::create_directories(path().parent_path());
  {
    std::ofstream(path()) << "{\"shell\":\"brow";  // a holder that died half-way through, then...
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {  // ...one that holds the lock and writes nothing
    auto taken = platform::try_lock_file(path());
    (void)!write(ready[1], taken && *taken ? "y" : "n", 1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto started = std::chrono::steady_clock::now();
  Claim claim = claim_instance(path(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(claim.lock);
  EXPECT_FALSE(claim.running);
  EXPECT_TRUE(claim.held_elsewhere);
  EXPECT_NE(claim.trouble.find("has not said how to reach it"), std::string::npos) << claim.trouble;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// Whether the process has a descriptor open on the file.
bool holds_descriptor_of(pid_t pid, const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(file, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == target) return true;
  }
  return false;
}

// frpc, started by the running copy, outlives it: it must not keep the lock.
TEST_F(Lock, ChildProcessesDoNotInheritIt) {
  std::filesystem::create_directories(path().parent_path());
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t holder = fork();
  if (holder == 0) {
    auto taken = platform::try_lock_file(path());
    if (!taken || !*taken) _exit(3);
    // Spawned with every descriptor left as it is: only the lock's own flag keeps it out.
    pid_t child = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) _exit(4);
    (void)!write(report[1], &child, sizeof child);
    _exit(0);
  }
  close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(report[0]);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kill(sleeper, 0), 0) << "the child still runs";
  // posix_spawn returns once the child's exec has replaced its memory, a moment before the
  // kernel closes the child's close-on-exec descriptors, and the last close of the lock's file
  // lets go of the lock later still (when the child's exec returns to it). Until then the lock
  // is still taken; a lock that the child inherited would never be free while it lives.
  EXPECT_TRUE(test::wait_until([&] { return !holds_descriptor_of(sleeper, path()); }, 5s))
      << "the child keeps a descriptor of the lock";
  EXPECT_TRUE(test::wait_until([&] { return free_now(); }, 5s)) << "its holder is gone: the child holds nothing";
  EXPECT_EQ(kill(sleeper, 0), 0) << "the child still runs";
  kill(sleeper, SIGKILL);
}

TEST_F(Lock, AnOlderLooseFileIsMadeOwnerOnlyAndALinkIsRefused) {
  std::filesystem::create_directories(path().parent_path());
  test::write_text(path(), "old");
  ASSERT_EQ(chmod(path().c_str(), 0644), 0);
  ASSERT_TRUE(free_now());
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove(path());
  test::write_text(dir_ / "elsewhere", "");
  std::filesystem::create_symlink(dir_ / "elsewhere", path());
  auto taken = platform::try_lock_file(path());
  EXPECT_FALSE(taken.ok()) << "a link could lead the secret anywhere";
}

}  // namespace
}  // namespace qm
