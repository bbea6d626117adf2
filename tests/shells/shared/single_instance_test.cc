// One running copy: the lock in the data folder across real processes, what it holds, and
// how a second start finds the first.
#include "shells/shared/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/child_support.h"
#include "tests/support/http_test_server.h"
#include "shells/loopback/loopback_server.h"
#include "shells/loopback/request_guard.h"
#include "mc-core/platform/proctable.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(RunningCopy, WrittenAndReadBackOnlyWhole) {
  const RunningCopy browser{"browser", 40123, std::string(64, 'f'), "http://127.0.0.1:40123/#" + std::string(64, 'f'),
                            4242,      987654};
  const RunningCopy window{"window", 1, "s", "", 1, 1};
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
      R"({"shell":"window","port":40123,"secret":"s"})",  // no holder: an older copy's, or a forged one
      R"({"shell":"window","port":40123,"secret":"s","holder":{"id":0,"started":5}})",
      R"({"shell":"window","port":40123,"secret":"s","holder":{"id":7}})",
      R"({"shell":"window","port":40123,"secret":"s","holder":{"id":7,"started":0}})",
      R"({"shell":"window","port":40123,"secret":"s","holder":{"id":4294967296,"started":5}})",
      "[1,2]",
  };
  for (const std::string& t : unusable) EXPECT_FALSE(decode_running_copy(t)) << t;
}

// A second start brings the copy forward the way its shell does; a shell this build does not
// know is an error, not another shell's way.
TEST(RunningCopy, ComesToTheFrontTheWayOfItsShell) {
  std::vector<std::string> used;
  const FrontWays ways = {{"window",
                           [&](const RunningCopy& c) {
                             used.push_back("window " + c.secret);
                             return ok_status();
                           }},
                          {"browser", [&](const RunningCopy& c) {
                             used.push_back("browser " + c.secret);
                             return Status(Error{"no browser could be started"});
                           }}};
  RunningCopy copy{"browser", 1, "s1", "", 1, 1};
  Status front = bring_to_front(copy, ways);
  ASSERT_FALSE(front.ok());
  EXPECT_EQ(front.error().message, "no browser could be started");
  copy = {"window", 1, "s2", "", 1, 1};
  EXPECT_TRUE(bring_to_front(copy, ways).ok());
  copy.shell = "webview2";
  EXPECT_FALSE(bring_to_front(copy, ways).ok());
  EXPECT_EQ(used, (std::vector<std::string>{"browser s1", "window s2"}));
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

// For tests of the lock alone: no server is asked to prove anything.
bool any_server(const RunningCopy&) { return true; }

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
        Claim claim = claim_instance(path(), 1s, any_server);
        return claim.running ? encode_running_copy(*claim.running) : "no copy: " + claim.trouble;
      },
      10s);
  ASSERT_TRUE(second.finished) << second.trouble;
  RunningCopy published = copy_;
  published.holder_id = static_cast<uint32_t>(getpid());
  published.holder_started = platform::process_start_time(published.holder_id).value();
  EXPECT_EQ(second.output, encode_running_copy(published));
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
  Claim claim = claim_instance(path(), 300ms, any_server);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(claim.lock);
  EXPECT_FALSE(claim.running);
  EXPECT_TRUE(claim.held_elsewhere);
  EXPECT_NE(claim.trouble.find("没有写下怎样联系它"), std::string::npos) << claim.trouble;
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

TEST_F(Lock, AnOlderLooseFileIsMadeOwnerOnly) {
  std::filesystem::create_directories(path().parent_path());
  test::write_text(path(), "old");
  ASSERT_EQ(chmod(path().c_str(), 0644), 0);
  ASSERT_TRUE(free_now());
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Something at the lock's path that is no file once let a second copy run unguarded beside the
// first: a link or a FIFO is replaced by a fresh file (the link's target untouched), and what
// cannot be replaced stops the start.
TEST_F(Lock, ALinkOrAFifoInItsPlaceIsReplacedAndAFolderRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool taken;
  };
  const std::filesystem::path target = dir_ / "elsewhere";
  const std::vector<Case> cases = {
      {"a link to a file", [&] { std::filesystem::create_symlink(target, path()); }, true},
      {"a link to nothing", [&] { std::filesystem::create_symlink(dir_ / "nothing", path()); }, true},
      {"a link to itself", [&] { std::filesystem::create_symlink(path(), path()); }, true},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path().c_str(), 0600), 0); }, true},
      {"a folder", [&] { std::filesystem::create_directory(path()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path() / "quillmarsh-mc");
    std::filesystem::create_directories(path().parent_path());
    test::write_text(target, "not the lock's");
    c.make();
    Claim claim = claim_instance(path(), 300ms, any_server);
    EXPECT_FALSE(claim.held_elsewhere);
    EXPECT_FALSE(claim.run_without_lock) << "no second supervisor without the lock";
    EXPECT_EQ(static_cast<bool>(claim.lock), c.taken) << claim.trouble;
    EXPECT_EQ(test::read_text(target), "not the lock's");
    if (!c.taken) {
      EXPECT_NE(claim.trouble.find(path().string()), std::string::npos) << claim.trouble;
      continue;
    }
    struct stat st;
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(free_now()) << "the lock is really held";
  }
}

// The secret of this run, a server that knows it, and the record that names both.
struct RealCopy {
  explicit RealCopy(std::string secret_text) : secret(std::move(secret_text)) {
    auto started = LoopbackServer::start(LoopbackRoutes{}, secret);
    EXPECT_TRUE(started.ok()) << started.error().message;
    if (started) server = std::move(*started);
  }
  std::string secret;
  std::unique_ptr<LoopbackServer> server;
};

std::string stale_record(uint16_t port, uint32_t holder, uint64_t started) {
  return R"({"shell":"window","port":)" + std::to_string(port) + R"(,"secret":")" + std::string(64, '0') +
         R"(","holder":{"id":)" + std::to_string(holder) + R"(,"started":)" + std::to_string(started) + "}}\n";
}

// What another account may run on the last run's port: it answers the challenge and the
// window's door, and keeps every request it was sent.
class Impostor {
 public:
  Impostor() {
    server_.answer(kProofPath, test::HttpAnswer{200, std::string(64, 'a')});
    server_.answer(kFrontPath, test::HttpAnswer{200, "front"});
  }
  uint16_t port() const { return server_.port(); }
  std::string heard() {
    std::string all;
    for (const test::HttpRequest& r : server_.requests())
      for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
    return all;
  }

 private:
  test::HttpServer server_;
};

// Two starts at once, the last run's record still in the file and another program on its port:
// the one that does not take the lock must reach the one that did, never the old address.
TEST_F(Lock, TheRacedSecondStartReachesOnlyTheNewHolder) {
  Impostor impostor;
  ASSERT_NE(impostor.port(), 0);
  const uint32_t me = platform::own_process_id();
  const uint64_t my_start = platform::process_start_time(me).value();
  std::filesystem::create_directories(path().parent_path());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The last run's record, naming a holder that still runs (this process): only the challenge
    // tells its server from the real one.
    test::write_text(path(), stale_record(impostor.port(), me, my_start));
    struct Start {
      Claim claim;
      std::optional<RealCopy> copy;
    };
    Start starts[2];
    std::atomic<int> waiting{2};
    auto start = [&](Start& s, std::string secret) {
      --waiting;
      while (waiting > 0) std::this_thread::yield();
      s.claim = claim_instance(path(), 20s);
      if (!s.claim.lock) return;
      s.copy.emplace(std::move(secret));
      if (s.copy->server) {
        EXPECT_TRUE(s.claim.lock->publish(RunningCopy{"window", s.copy->server->port(), s.copy->secret, ""}).ok());
      }
    };
    std::thread a(start, std::ref(starts[0]), std::string(64, 'a' + round % 6));
    std::thread b(start, std::ref(starts[1]), std::string(64, 'a' + round % 6));
    a.join();
    b.join();
    Start& holder = starts[0].claim.lock ? starts[0] : starts[1];
    Start& second = starts[0].claim.lock ? starts[1] : starts[0];
    ASSERT_TRUE(holder.claim.lock) << starts[0].claim.trouble << " / " << starts[1].claim.trouble;
    ASSERT_FALSE(second.claim.lock);
    ASSERT_TRUE(second.claim.running) << second.claim.trouble;
    ASSERT_TRUE(holder.copy && holder.copy->server);
    EXPECT_EQ(second.claim.running->port, holder.copy->server->port());
    EXPECT_EQ(second.claim.running->secret, holder.copy->secret);
  }
  EXPECT_EQ(impostor.heard().find(std::string(64, '0')), std::string::npos) << "the old secret went to the impostor";
  for (char c = 'a'; c < 'g'; ++c)
    EXPECT_EQ(impostor.heard().find(std::string(64, c)), std::string::npos) << "a new secret went to the impostor";
}

TEST_F(Lock, ARecordIsReachedOnlyWhileItsHolderRunsAndItsServerProvesTheSecret) {
  RealCopy real(std::string(64, '7'));
  ASSERT_TRUE(real.server);
  Impostor impostor;
  std::filesystem::create_directories(path().parent_path());
  Holder lock_holder(path(), copy_);  // holds the lock; the record is then written here
  ASSERT_TRUE(lock_holder.held());
  const uint32_t me = platform::own_process_id();
  const uint64_t my_start = platform::process_start_time(me).value();
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto record = [&](uint16_t port, const std::string& secret, uint32_t id, uint64_t started) {
    RunningCopy copy{"window", port, secret, "", id, started};
    return encode_running_copy(copy);
  };
  struct Case {
    const char* what;
    std::string record;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"the holder runs and its server proves the secret", record(real.server->port(), real.secret, me, my_start),
       true},
      {"the holder has ended", record(real.server->port(), real.secret, static_cast<uint32_t>(gone), my_start), false},
      {"the holder's id is another process's now", record(real.server->port(), real.secret, me, my_start + 1), false},
      {"another program on the port", record(impostor.port(), real.secret, me, my_start), false},
      {"the server knows another secret", record(real.server->port(), std::string(64, '8'), me, my_start), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(path(), c.record);
    Claim claim = claim_instance(path(), 300ms);
    EXPECT_TRUE(claim.held_elsewhere);
    EXPECT_EQ(claim.running.has_value(), c.reached) << claim.trouble;
  }
  EXPECT_EQ(impostor.heard().find(real.secret), std::string::npos);
}

}  // namespace
}  // namespace qm
