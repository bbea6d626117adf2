/*
 * Runs the process handles, the shared hosting record and the status encoder against live system
 * processes, mostly short sleeps, and checks the outcome in /proc and not just through the
 * handles. The first tests cover handles to children and to adopted processes, then the listing of
 * running processes. The hosting tests build on these: a client is started, handed to an AppState,
 * and must be gone from both the record and the process table after a switch-off or stop. The last
 * tests compare the JSON text of a status literally, so a new, renamed or reordered field has to
 * be entered there too.
 */
#include "state.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <sched.h>

#include "net_support.h"
#include "proc_support.h"
#include "platform/net.h"
#include "platform/proctable.h"
#include "status.h"
#include "test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::start_process;

// The checks here are EXPECT because an ASSERT returns without a value and does not compile in a
// function that returns a handle.
ChildProcess start(const std::string& program, std::vector<std::string> args) {
  Result<ChildProcess> child = start_process({program, std::move(args), std::nullopt, true});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  return std::move(child.value());
}

// 'Z' for a zombie, 0 when the process is gone altogether.
char process_state(int pid) {
  std::string stat = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold a ')', so the search runs from the
  // end. In "42 (sleep) S 1" the last ')' is at 9 and the state letter two further on, at 11. A
  // text with no ')' gives 0.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(ChildHandle, RunningExitedTerminatedAndReaped) {
  ChildProcess running = start("/bin/sleep", {"30"});
  auto now = running.try_wait();
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->has_value());

  // Any status other than 0 would do; 3 shows that the real exit code comes through and not just
  // success or failure.
  ChildProcess quick = start("/bin/sh", {"-c", "exit 3"});
  Result<int> code = quick.wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(*quick.try_wait().value(), 3) << "the exit status is kept once reaped";
  EXPECT_EQ(process_state(quick.id()), 0) << "no zombie";
  EXPECT_FALSE(quick.terminate().ok()) << "no signal once reaped";

  int pid = running.id();
  ASSERT_TRUE(running.terminate().ok());
  // A death by signal is reported the way a shell does it, as 128 plus the signal number: SIGKILL
  // is 9, so 137.
  EXPECT_EQ(*running.wait(), 128 + 9);
  EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildHandle, DroppingNeverEndsTheProcess) {
  int pid;
  {
    // The inner block destroys the handle while the sleep still has most of its 30 s to run.
    ChildProcess child = start("/bin/sleep", {"30"});
    pid = child.id();
  }
  char state = process_state(pid);
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
  // With the handle gone nothing else ends or reaps this child, so the test does both by its id;
  // otherwise the sleep would outlive the test.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ChildHandle, MissingProgramGivesTheSystemsError) {
  Result<ChildProcess> child = start_process({"/nonexistent/frpc", {"-c", "x"}, std::nullopt, true});
  ASSERT_FALSE(child.ok());
  // The failed exec has to come back as an error from the start itself, not as a child that exits
  // with some code.
  EXPECT_EQ(child.error().message, "No such file or directory");
}


// A process that is not this program's child: started by a shell that has ended since.
int orphan_sleep() {
  // The shell prints the id of its background job and exits, which leaves the sleep to another
  // parent. The redirections matter: without them the sleep would inherit the captured output and
  // hold it open for 30 s.
  std::optional<std::string> out =
      platform::run_and_capture("sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"});
  EXPECT_TRUE(out.has_value());
  // Both -1 and the 0 that atoi gives for unreadable text fail the caller's check for a positive
  // id.
  return out ? std::atoi(out->c_str()) : -1;
}

TEST(AdoptedProcess, WatchedAndEndedThoughNotOurChild) {
  int pid = orphan_sleep();
  ASSERT_GT(pid, 0);
  Result<ChildProcess> adopted = platform::adopt_process(static_cast<uint32_t>(pid));
  ASSERT_TRUE(adopted.ok()) << adopted.error().message;
  EXPECT_TRUE(adopted->adopted());
  EXPECT_EQ(adopted->id(), pid);
  auto now = adopted->try_wait();
  ASSERT_TRUE(now.ok()) << now.error().message;
  EXPECT_FALSE(now->has_value()) << "still running";
  {
    Result<ChildProcess> second = platform::adopt_process(static_cast<uint32_t>(pid));
    ASSERT_TRUE(second.ok());
  }
  // Signal 0 delivers nothing and just tests that the process exists, here after the second handle
  // to it was destroyed.
  EXPECT_EQ(kill(pid, 0), 0) << "dropping an adopted handle never ends the process";

  ASSERT_TRUE(adopted->terminate().ok());
  Result<int> code = adopted->wait();
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(*code, ChildProcess::kExitCodeUnknown) << "only the parent learns the exit code";
  EXPECT_EQ(*adopted->try_wait().value(), ChildProcess::kExitCodeUnknown);
  EXPECT_FALSE(adopted->terminate().ok()) << "no signal once it has ended";
  // Reaping is up to the new parent, at a time this test does not control, so a zombie counts as
  // ended too.
  char state = process_state(pid);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(AdoptedProcess, AnEndedOrImpossibleIdIsRefused) {
  ChildProcess quick = start("/bin/true", {});
  int pid = quick.id();
  ASSERT_TRUE(quick.wait().ok());  // reaped: the id names nobody now
  EXPECT_FALSE(platform::adopt_process(static_cast<uint32_t>(pid)).ok());
  // Neither number may reach a signal call: to kill(), 0 means the caller's own process group, and
  // UINT32_MAX turned into an int is -1, every process the caller may signal.
  EXPECT_FALSE(platform::adopt_process(0).ok());
  EXPECT_FALSE(platform::adopt_process(UINT32_MAX).ok());
}

TEST(RunningProcesses, EachWithItsProgramEvenOnceTheFileIsGone) {
  test::TempDir dir;
  // A private copy gives the child a program path that no other process has, and a file that can
  // be deleted while it runs.
  std::filesystem::copy_file("/bin/sleep", dir / "frpc");
  ChildProcess copy = start((dir / "frpc").string(), {"30"});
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
  // Equal values are allowed, since two starts close together can fall on the same clock tick.
  EXPECT_GE(client->started, self->started) << "started later";
  std::filesystem::remove(dir / "frpc");
  // Linux appends " (deleted)" to the /proc exe link once the file is gone; the reported path must
  // come without it, or a client whose file was replaced would no longer match.
  EXPECT_EQ(find(copy.id())->program, dir / "frpc") << "a removed program file keeps its path";
  EXPECT_EQ(platform::program_of(static_cast<uint32_t>(copy.id())), dir / "frpc");
  ASSERT_TRUE(copy.terminate().ok());
  ASSERT_TRUE(copy.wait().ok());
  EXPECT_FALSE(platform::program_of(static_cast<uint32_t>(copy.id())).has_value());
}

TEST(Hosting, AClientIsStoredOnlyWhileOnAndSwitchingOffClearsTheWholeRecord) {
  AppState state(default_config(), "/nonexistent/config.json");
  TunnelSettings settings{"127.0.0.1", 7000, "t", 30001};
  ChildProcess refused = start("/bin/sleep", {"30"});
  // Hosting is off in a fresh state, so the store is refused and the caller keeps both the handle
  // and the duty to end the process.
  EXPECT_FALSE(store_client_if_enabled(state, refused, 25570, settings, 0).has_value());
  EXPECT_FALSE(refused.try_wait()->has_value()) << "still the caller's to end";
  end_process(refused);

  switch_hosting_on(state);
  ChildProcess client = start("/bin/sleep", {"30"});
  int pid = client.id();
  std::optional<uint64_t> serial = store_client_if_enabled(state, client, 25570, settings, 12);
  ASSERT_TRUE(serial.has_value());
  with_hosting(state, [&](Hosting& h) {
    EXPECT_EQ(h.client->id(), pid);
    EXPECT_EQ(h.port, 25570);
    EXPECT_EQ(h.settings, settings);
    EXPECT_EQ(h.log_offset, 12u);
    EXPECT_EQ(h.serial, *serial);
    // These two are filled by hand so that the checks after the switch-off prove a clearing;
    // untouched, they could pass without one.
    h.problem = ClientProblem{ProblemKind::port_in_use, "x"};
    h.failed_starts = 3;
  });

  switch_hosting_off(state);
  // State 0 and not 'Z': by the time the switch-off returns, the client has been killed and reaped
  // as well.
  EXPECT_EQ(process_state(pid), 0) << "ended in the same step";
  with_hosting(state, [](Hosting& h) {
    EXPECT_FALSE(h.enabled.load());
    EXPECT_FALSE(h.client.has_value());
    EXPECT_FALSE(h.port.has_value());
    EXPECT_FALSE(h.settings.has_value());
    EXPECT_FALSE(h.problem.has_value());
    EXPECT_EQ(h.failed_starts, 0u);
  });
}

TEST(Hosting, TheSwitchAndSettingsSavedWhileHostingWakeTheSupervisor) {
  AppState state(default_config(), "/nonexistent/config.json");
  uint64_t before = wake_count(state);
  replace_config(state, default_config());
  EXPECT_EQ(wake_count(state), before) << "settings saved while off change nothing that runs";
  // The next two checks go together: the wait reports false for no wake, and it does not give up
  // before its deadline.
  auto soon = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(wait_for_wake(state, before, soon));
  EXPECT_GE(std::chrono::steady_clock::now(), soon);

  std::thread ring([&] {
    // The pause lets the main thread get into its wait first. The 10 s there is a ceiling that a
    // working wake never comes near.
    std::this_thread::sleep_for(50ms);
    switch_hosting_on(state);
  });
  EXPECT_TRUE(wait_for_wake(state, before, std::chrono::steady_clock::now() + 10s)) << "woken, not timed out";
  ring.join();
  // Read again after the join, as switching on has moved the count. From here a save while hosting
  // and the switch-off add exactly one each.
  before = wake_count(state);
  replace_config(state, default_config());
  EXPECT_EQ(wake_count(state), before + 1);
  switch_hosting_off(state);
  EXPECT_EQ(wake_count(state), before + 2);
}

TEST(StopClient, EmptyRunningAndExitedSlots) {
  AppState state(default_config(), "/nonexistent/config.json");
  stop_client(state);  // empty: returns at once
  EXPECT_FALSE(client_is_running(state));

  store_client(state, start("/bin/sleep", {"30"}));
  int pid = state.hosting.client->id();
  EXPECT_TRUE(client_is_running(state));
  stop_client(state);
  EXPECT_FALSE(state.hosting.client.has_value());
  EXPECT_EQ(process_state(pid), 0);

  store_client(state, start("/bin/true", {}));
  // The loop after this polls /proc because asking the handle could reap the child. It must stay a
  // zombie, exited but not collected, for the checks that follow.
  pid = state.hosting.client->id();
  while (process_state(pid) != 'Z') std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(client_is_running(state));
  EXPECT_TRUE(state.hosting.client.has_value()) << "an exited client stays stored";
  stop_client(state);
  EXPECT_FALSE(state.hosting.client.has_value());
  // Stopping a client that has already exited still has to reap it, or its zombie would remain.
  EXPECT_EQ(process_state(pid), 0);
}

TEST(EncodeStatus, CompactWithNullPortAndEscapedMessage) {
  RunStatus s;
  s.message = "运行中 · \"x\"\n";
  EXPECT_EQ(encode_status(s),
            "{\"enabled\":false,\"local_port\":null,\"frpc_running\":false,\"tunnel_up\":false,"
            "\"message\":\"运行中 · \\\"x\\\"\\n\",\"rtt_ms\":null,\"problem\":null,\"notice\":null,\"world\":null,\"download\":null}");
  // Port 0 is a value like any other and must not be encoded as null, which stands for no port.
  s.local_port = 0;
  EXPECT_NE(encode_status(s).find("\"local_port\":0"), std::string::npos);
  s.notice = "设置文件 \"a\" 无法读取";
  // The comma before and the "world" key after pin the field's place as well as its escaping.
  EXPECT_NE(encode_status(s).find(",\"notice\":\"设置文件 \\\"a\\\" 无法读取\",\"world\""), std::string::npos)
      << encode_status(s);
}

TEST(EncodeStatus, TheProblemIsItsKindAndFrpcsOwnLine) {
  struct Case {
    ProblemKind kind;
    const char* name;
  } cases[] = {
      {ProblemKind::token_refused, "token_refused"},       {ProblemKind::server_unreachable, "server_unreachable"},
      {ProblemKind::port_in_use, "port_in_use"},           {ProblemKind::port_not_allowed, "port_not_allowed"},
      {ProblemKind::port_unavailable, "port_unavailable"}, {ProblemKind::proxy_exists, "proxy_exists"},
      {ProblemKind::unknown, "unknown"},
  };
  // Each kind is paired with its literal name, so renaming one in the encoder fails here. The
  // quotes inside the text show that it is escaped within the nested object too.
  for (const Case& c : cases) {
    RunStatus s;
    s.enabled = true;
    s.problem = ClientProblem{c.kind, "[mc-java] start error: \"x\""};
    EXPECT_EQ(encode_status(s), std::string("{\"enabled\":true,\"local_port\":null,\"frpc_running\":false,"
                                            "\"tunnel_up\":false,\"message\":\"\",\"rtt_ms\":null,\"problem\":{\"kind\":\"") +
                                    c.name + "\",\"text\":\"[mc-java] start error: \\\"x\\\"\"},\"notice\":null,\"world\":null,\"download\":null}");
  }
}

}  // namespace
}  // namespace qm
