#include "state.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sched.h>

#include "net_support.h"
#include "proc_support.h"
#include "platform/net.h"
#include "status.h"
#include "test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::start_process;

ChildProcess start(const std::string& program, std::vector<std::string> args) {
  Result<ChildProcess> child = start_process({program, std::move(args), std::nullopt, true});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  return std::move(child.value());
}

// 'Z' for a zombie, 0 when the process is gone altogether.
char process_state(int pid) {
  std::string stat = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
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
  EXPECT_EQ(*quick.try_wait().value(), 3) << "the exit status is kept once reaped";
  EXPECT_EQ(process_state(quick.id()), 0) << "no zombie";
  EXPECT_FALSE(quick.terminate().ok()) << "no signal once reaped";

  int pid = running.id();
  ASSERT_TRUE(running.terminate().ok());
  EXPECT_EQ(*running.wait(), 128 + 9);
  EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildHandle, DroppingNeverEndsTheProcess) {
  int pid;
  {
    ChildProcess child = start("/bin/sleep", {"30"});
    pid = child.id();
  }
  char state = process_state(pid);
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ChildHandle, MissingProgramGivesTheSystemsError) {
  Result<ChildProcess> child = start_process({"/nonexistent/frpc", {"-c", "x"}, std::nullopt, true});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, "No such file or directory");
}


TEST(StopClient, EmptyRunningAndExitedSlots) {
  AppState state(default_config(), "/nonexistent/config.json");
  stop_client(state);  // empty: returns at once
  EXPECT_FALSE(client_is_running(state));

  store_client(state, start("/bin/sleep", {"30"}));
  int pid = state.client->id();
  EXPECT_TRUE(client_is_running(state));
  stop_client(state);
  EXPECT_FALSE(state.client.has_value());
  EXPECT_EQ(process_state(pid), 0);

  store_client(state, start("/bin/true", {}));
  pid = state.client->id();
  while (process_state(pid) != 'Z') std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(client_is_running(state));
  EXPECT_TRUE(state.client.has_value()) << "an exited client stays stored";
  stop_client(state);
  EXPECT_FALSE(state.client.has_value());
  EXPECT_EQ(process_state(pid), 0);
}

TEST(EncodeStatus, CompactWithNullPortAndEscapedMessage) {
  RunStatus s;
  s.message = "运行中 · \"x\"\n";
  EXPECT_EQ(encode_status(s),
            "{\"enabled\":false,\"local_port\":null,\"frpc_running\":false,\"tunnel_up\":false,"
            "\"message\":\"运行中 · \\\"x\\\"\\n\",\"rtt_ms\":null,\"notice\":null,\"world\":null,\"download\":null}");
  s.local_port = 0;
  EXPECT_NE(encode_status(s).find("\"local_port\":0"), std::string::npos);
  s.notice = "设置文件 \"a\" 无法读取";
  EXPECT_NE(encode_status(s).find(",\"notice\":\"设置文件 \\\"a\\\" 无法读取\",\"world\""), std::string::npos)
      << encode_status(s);
}

}  // namespace
}  // namespace qm
