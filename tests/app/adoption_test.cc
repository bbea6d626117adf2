// A tunnel client left by an earlier run, found among the real processes of the machine. The
// "clients" are copies of a lingering program under the client's file name, started so that
// they are not this program's children (as after a restart).
#include "adoption.h"

#include <gtest/gtest.h>

#include <thread>

#include "commands.h"
#include "support.h"
#include "platform/process.h"
#include "status.h"
#include "test_support.h"
#include "tunnel.h"

namespace qm {
namespace {

constexpr const char* kSuccessLine =
    "2026-12-21 13:05:08.644 [I] [client/control.go:174] [c415b36d9b2d65a9] [mc-java] start proxy success\n";

class Adoption : public ::testing::Test {
 protected:
  Adoption() : state_(config(), dir_ / "config.json") {
    std::filesystem::create_directories(client_exe_path().parent_path());
    std::filesystem::copy_file(test::lingering_program().program, client_exe_path());
  }
  ~Adoption() override {
    for (int pid : test::processes_running(client_exe_path())) test::kill_process(pid);
    stop_client(state_);
  }
  static AppConfig config() {
    AppConfig c = default_config();
    c.server = "127.0.0.1";
    c.server_port = 7000;
    c.token = "t";
    c.remote_port = 30001;
    return c;
  }
  // One leftover client, not our child; its id.
  int leftover() { return test::start_detached(client_exe_path(), test::lingering_program().args); }
  static bool alive(int pid) {
    auto running = test::processes_running(client_exe_path());
    return std::find(running.begin(), running.end(), pid) != running.end();
  }

  test::DataFolder dir_;
  AppState state_;
};

TEST_F(Adoption, TheOldestOfOurClientsIsAdoptedWithItsPortAndTheOthersEnded) {
  ASSERT_TRUE(write_client_config(config(), 25570).ok());
  test::write_text(client_log_path(), kSuccessLine);
  int oldest = leftover();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later start time for the second
  int younger = leftover();
  platform::ChildProcess unrelated = std::move(
      platform::start_process({test::lingering_program().program, test::lingering_program().args, std::nullopt, true}).value());

  adopt_leftover_client(state_);
  EXPECT_TRUE(alive(oldest));
  EXPECT_FALSE(alive(younger)) << "never two clients";
  EXPECT_FALSE(unrelated.try_wait()->has_value()) << "another program is left alone";
  end_process(unrelated);

  RunStatus s = compute_status(state_, "");
  EXPECT_TRUE(s.enabled) << "hosting shows as on";
  EXPECT_EQ(s.local_port, 25570);
  EXPECT_TRUE(s.frpc_running);
  EXPECT_FALSE(s.problem.has_value());
  with_hosting(state_, [&](Hosting& h) {
    EXPECT_EQ(h.client->id(), oldest);
    EXPECT_EQ(h.settings, tunnel_settings_of(config()));
    EXPECT_TRUE(h.proxy_started);
    EXPECT_FALSE(h.report_due) << "the run that started it reported it";
    EXPECT_EQ(h.log_offset, std::filesystem::file_size(client_log_path()));
  });

  // The main button ends it.
  ASSERT_TRUE(dispatch_command(state_, "set_enabled", nlohmann::json{{"on", false}}).ok());
  EXPECT_FALSE(alive(oldest));
  EXPECT_FALSE(compute_status(state_, "").enabled);
}

TEST_F(Adoption, ClientsWhoseSettingsNoLongerHoldAreEndedAndHostingStaysOff) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  AppConfig other = config();
  other.remote_port = 30002;
  Case cases[] = {
      {"another players' port in frpc.toml", [&] { ASSERT_TRUE(write_client_config(other, 25570).ok()); }},
      {"no frpc.toml", [] { std::filesystem::remove(client_config_path()); }},
      {"an frpc.toml this program never wrote", [] { test::write_text(client_config_path(), "serverAddr = 1\n"); }},
  };
  for (const Case& c : cases) {
    c.prepare();
    int a = leftover(), b = leftover();
    adopt_leftover_client(state_);
    EXPECT_FALSE(alive(a)) << c.what;
    EXPECT_FALSE(alive(b)) << c.what;
    EXPECT_FALSE(state_.enabled.load()) << c.what;
    EXPECT_FALSE(compute_status(state_, "").local_port.has_value()) << c.what;
  }
}

TEST_F(Adoption, NothingLeftOverChangesNothing) {
  ASSERT_TRUE(write_client_config(config(), 25570).ok());
  adopt_leftover_client(state_);
  EXPECT_FALSE(state_.enabled.load());
  EXPECT_FALSE(state_.hosting.client.has_value());
}

TEST_F(Adoption, ALeftoverWhoseLogEndsInAFailureCarriesItsProblem) {
  ASSERT_TRUE(write_client_config(config(), 25570).ok());
  test::write_text(client_log_path(), std::string(kSuccessLine) +
                                          "2026-12-21 13:11:09.571 [W] [client/service.go:323] [9059a97c832db5aa] "
                                          "connect to server error: session shutdown\n");
  int pid = leftover();
  adopt_leftover_client(state_);
  EXPECT_TRUE(alive(pid)) << "frpc retries by itself after a lost connection";
  RunStatus s = compute_status(state_, "");
  ASSERT_TRUE(s.problem.has_value());
  EXPECT_EQ(s.problem->kind, ProblemKind::server_unreachable);
}

}  // namespace
}  // namespace qm
