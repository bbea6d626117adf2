// The check-up's trial client and the program's end: killed mid-check-up, the program takes
// its trial with it, so nothing holds the tunnel's name on frps past it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/checkup_deps.h"
#include "tests/support/frp_support.h"
#include "tests/support/support.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(TrialClient, AKilledProgramTakesItsTrialWithIt) {
  test::DataFolder dir;
  test::install_real_frpc(client_exe_path());
  test::Listener mute;  // takes frpc's connection and never answers: the trial waits
  AppConfig config = default_config();
  config.server = "127.0.0.1";
  config.server_port = mute.port();
  config.token = "trial-token";
  AppState state(config, dir / "config.json");
  const pid_t program = ::fork();
  if (program == 0) {
    (void)hosting_login(state, 25565, 60s);
    ::_exit(0);
  }
  ASSERT_GT(program, 0);
  // Once frpc has read the token's file, the check-up removes it: a program killed from then on
  // leaves no token behind.
  const bool trial_runs = test::wait_until(
      [] {
        return test::processes_running(client_exe_path()).size() == 1 && std::filesystem::exists(trial_log_path()) &&
               !std::filesystem::exists(trial_config_path());
      },
      10s);
  ::kill(program, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(trial_runs) << "the check-up started its trial, which read its file";
  EXPECT_TRUE(test::wait_until([] { return test::processes_running(client_exe_path()).empty(); }, 5s))
      << "the trial ended with the program";
  for (int pid : test::processes_running(client_exe_path())) test::kill_process(pid);
}

}  // namespace
}  // namespace qm
