// Child and adopted processes and the process list, with POSIX's own programs and its view of
// zombies in /proc (the platform tests show the same on every platform).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mc-core/platform/process.h"
#include "mc-core/platform/proctable.h"
#include "tests/support/proc_support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::start_process;

// A failed start is recorded with EXPECT because gtest's ASSERT macros work only in functions that
// return void.
ChildProcess start(const std::string& program, std::vector<std::string> args) {
  Result<ChildProcess> child = start_process({program, std::move(args), std::nullopt, true});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  return std::move(child.value());
}

// 'Z' for a zombie, 0 when the process is gone altogether.
char process_state(int pid) {
  std::string stat = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that ends it. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  size_t close = stat.rfind(')');
  // The npos test must come first: npos + 2 would wrap round to 1 and pass as a valid index.
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(ChildHandle, RunningExitedTerminatedAndReaped) {
  ChildProcess running = start("/bin/sleep", {"30"});
  auto now = running.try_wait();
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->has_value());

  ChildProcess quick = start("/bin/sh", {"-c", "exit 3"});
  Result<int> code = quick.wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
  // The system hands out an exit status once, so a handle asked again must answer from its own
  // copy.
  EXPECT_EQ(*quick.try_wait().value(), 3) << "the exit status is kept once reaped";
  EXPECT_EQ(process_state(quick.id()), 0) << "no zombie";
  // Once a child is reaped its id may be given to another process, and a signal sent then could
  // hit a stranger.
  EXPECT_FALSE(quick.terminate().ok()) << "no signal once reaped";

  int pid = running.id();
  ASSERT_TRUE(running.terminate().ok());
  // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL is 9,
  // which gives 137.
  EXPECT_EQ(*running.wait(), 128 + 9);
  EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildHandle, DroppingNeverEndsTheProcess) {
  int pid;
  {
    ChildProcess child = start("/bin/sleep", {"30"});
    // The id is copied out because the handle is gone when the scope closes.
    pid = child.id();
  }
  char state = process_state(pid);
  // A sleeping program normally shows 'S', or 'R' if caught while just starting. 'Z' or 0 would
  // mean that dropping the handle ended it.
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
  // No handle is left, so the test ends and reaps the child itself. Without waitpid it would stay
  // a zombie of the test process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ChildHandle, MissingProgramGivesTheSystemsError) {
  // A program that cannot be run is an error of the start itself, not a child that exits with a
  // failure code.
  Result<ChildProcess> child = start_process({"/nonexistent/frpc", {"-c", "x"}, std::nullopt, true});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, "No such file or directory");
}

// A process that is not this program's child: started by a shell that has ended since.
int orphan_sleep() {
  // The redirections keep the background sleep from holding the captured output open, which could
  // delay the capture for its 30 s. The shell prints the id of the sleep with $! and ends, which
  // orphans it.
  std::optional<std::string> out =
      platform::run_and_capture("sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"});
  EXPECT_TRUE(out.has_value());
  // A failed capture gives -1 and text without a number gives 0, so the caller's check for an id
  // above 0 catches both.
  return out ? std::atoi(out->c_str()) : -1;
}

TEST(AdoptedProcess, WatchedAndEndedThoughNotOurChild) {
  int pid = orphan_sleep();
  ASSERT_GT(pid, 0);
  Result<ChildProcess> adopted = platform::adopt_process(static_cast<uint32_t>(pid));
  ASSERT_TRUE(adopted.ok()) << adopted.error().message;
  EXPECT_EQ(adopted->id(), pid);
  auto now = adopted->try_wait();
  ASSERT_TRUE(now.ok()) << now.error().message;
  EXPECT_FALSE(now->has_value()) << "still running";
  {
    Result<ChildProcess> second = platform::adopt_process(static_cast<uint32_t>(pid));
    ASSERT_TRUE(second.ok());
  }
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "dropping an adopted handle never ends the process";

  ASSERT_TRUE(adopted->terminate().ok());
  Result<int> code = adopted->wait();
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(*code, ChildProcess::kExitCodeUnknown) << "only the parent learns the exit code";
  EXPECT_EQ(*adopted->try_wait().value(), ChildProcess::kExitCodeUnknown);
  EXPECT_FALSE(adopted->terminate().ok()) << "no signal once it has ended";
  // Reaping is up to the process that inherited the orphan, so a zombie is as good a sign of its
  // end as an empty entry.
  char state = process_state(pid);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(AdoptedProcess, AnEndedOrImpossibleIdIsRefused) {
  ChildProcess quick = start("/bin/true", {});
  int pid = quick.id();
  ASSERT_TRUE(quick.wait().ok());  // reaped: the id names nobody now
  EXPECT_FALSE(platform::adopt_process(static_cast<uint32_t>(pid)).ok());
  // To POSIX kill, 0 means the caller's own process group and UINT32_MAX, seen as a signed id, is
  // -1, every process it may signal. Neither may ever become a handle that can be terminated.
  EXPECT_FALSE(platform::adopt_process(0).ok());
  EXPECT_FALSE(platform::adopt_process(UINT32_MAX).ok());
}

// A copy of sleep under the name frpc gives a process whose program path belongs to this test
// alone.
TEST(RunningProcesses, EachWithItsProgramEvenOnceTheFileIsGone) {
  test::TempDir dir;
  std::filesystem::copy_file("/bin/sleep", dir / "frpc");
  ChildProcess copy = start((dir / "frpc").string(), {"30"});
  // Each call takes a new list, so a lookup after the file is removed shows what the system says
  // then.
  auto find = [&](int pid) -> std::optional<platform::ProcessEntry> {
    for (platform::ProcessEntry& e : platform::running_processes())
      if (static_cast<int>(e.id) == pid) return e;
    return std::nullopt;
  };
  std::optional<platform::ProcessEntry> self = find(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->program, std::filesystem::read_symlink("/proc/self/exe"));
  std::optional<platform::ProcessEntry> client = find(copy.id());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->program, dir / "frpc");
  // Equal times are allowed, since both processes may have started within one step of the clock.
  EXPECT_GE(client->started, self->started) << "started later";
  std::filesystem::remove(dir / "frpc");
  // Linux adds " (deleted)" to the /proc exe link once the file is gone. The path must come back
  // without it, or a client whose file was replaced would no longer match.
  EXPECT_EQ(find(copy.id())->program, dir / "frpc") << "a removed program file keeps its path";
  EXPECT_EQ(platform::program_of(static_cast<uint32_t>(copy.id())), dir / "frpc");
  ASSERT_TRUE(copy.terminate().ok());
  ASSERT_TRUE(copy.wait().ok());
  EXPECT_FALSE(platform::program_of(static_cast<uint32_t>(copy.id())).has_value());
}

}  // namespace
}  // namespace qm
