// A tunnel client left by an earlier run, found among the real processes of the machine. The
// "clients" are copies of a lingering program under the client's file name, started as
// start_client starts the client and so that they are not this program's children (as after a
// restart).
#include "app/adoption.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "tests/support/support.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/process.h"
#include "mc-core/platform/proctable.h"
#include "app/status.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

constexpr const char* kSuccessLine =
    "2026-12-21 13:05:08.644 [I] [client/control.go:174] [c415b36d9b2d65a9] [mc-java] start proxy success\n";

class Adoption : public ::testing::Test {
 protected:
  Adoption() : state_(config(), dir_ / "config.json") {
    std::filesystem::create_directories(client_exe_path().parent_path());
    std::filesystem::copy_file(QM_TEST_CLIENT_STAND_IN, client_exe_path());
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
  // One leftover client, not our child, started on our frpc.toml (or with other arguments); its id.
  static int leftover(std::optional<std::vector<std::string>> args = std::nullopt) {
    platform::StartOptions launch = client_start_options();
    int pid = test::start_detached(launch.program, args ? *args : launch.args);
    // Started through a shell on POSIX: the id is the client's once it runs the client's file.
    const std::filesystem::path program = std::filesystem::weakly_canonical(launch.program);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         pid > 0 && platform::program_of(static_cast<uint32_t>(pid)) != program &&
         std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
  }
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
      platform::start_process({test::lingering_program().program, test::lingering_program().args, std::nullopt, true})
          .value());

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

// The player's own frpc for another proxy, and a program that ran under the client's name
// before the real client took the name back: neither was started by this program on its
// frpc.toml, so neither is adopted, and neither is ended (switching off leaves them running).
TEST_F(Adoption, OnlyOurClientOnOurFrpcTomlIsAdopted) {
  // Wine 8.0 tells no other process's command line, and names a running program by the path it
  // was started from, whatever has that path now: none of these can be told apart there.
  if (test::under_wine()) GTEST_SKIP() << "wine 8.0 tells no other process's command line";
  ASSERT_TRUE(write_client_config(config(), 25570).ok());
  test::write_text(client_log_path(), kSuccessLine);
  const std::string other_toml =
      platform::path_to_utf8(std::filesystem::absolute(client_config_path().parent_path() / "other.toml"));
  test::write_text(other_toml, "serverAddr = \"127.0.0.1\"\n");
  std::filesystem::path real_client = dir_ / "real-frpc";
  std::filesystem::copy_file(client_exe_path(), real_client);

  struct Case {
    const char* what;
    std::function<int()> start;
  };
  Case cases[] = {
      {"data/frpc -c other.toml",
       [&] {
         return leftover(std::vector<std::string>{"-c", other_toml});
       }},
      {"data/frpc -c frpc.toml relative",
       [&] {
         return leftover(std::vector<std::string>{"-c", "frpc.toml"});
       }},
      {"data/frpc -c frpc.toml and one more argument",
       [&] {
         std::vector<std::string> args = client_start_options().args;
         args.push_back("--strict_config=false");
         return leftover(args);
       }},
      {"another program started as data/frpc, the real client moved back over it",
       [&] {
         int pid = leftover();
         std::filesystem::rename(real_client, client_exe_path());  // the running one's file is gone
         return pid;
       }},
  };
  for (const Case& c : cases) {
    int pid = c.start();
    ASSERT_GT(pid, 0) << c.what;
    adopt_leftover_client(state_);
    EXPECT_FALSE(state_.enabled.load()) << c.what << ": not adopted";
    EXPECT_FALSE(state_.hosting.client.has_value()) << c.what;
    EXPECT_TRUE(test::process_alive(pid)) << c.what << ": not ours to end";
    ASSERT_TRUE(dispatch_command(state_, "set_enabled", nlohmann::json{{"on", false}}).ok());
    EXPECT_TRUE(test::process_alive(pid)) << c.what << ": switching off leaves it running";
    test::kill_process(pid);
  }
}

// A check-up's trial left by a killed earlier run holds the tunnel's name on frps: the next
// start ends it and removes its files (the token is in one), and adopts nothing of it. The
// hosting client beside it is adopted as ever.
TEST_F(Adoption, ALeftoverTrialIsEndedWithItsFilesAndHostingsClientKept) {
  if (test::under_wine()) GTEST_SKIP() << "wine 8.0 tells no other process's command line";
  ASSERT_TRUE(write_client_config(config(), 25570).ok());
  test::write_text(client_log_path(), kSuccessLine);
  std::filesystem::create_directories(trial_folder());
  test::write_text(trial_config_path(), "auth.token = \"t\"\n");
  test::write_text(trial_log_path(), kSuccessLine);
  const int hosting = leftover();
  const int trial = leftover(client_start_options(ClientRun::trial).args);
  ASSERT_GT(trial, 0);
  end_leftover_trials();
  adopt_leftover_client(state_);
  EXPECT_TRUE(
      test::wait_until([&] { return !alive(trial); }, std::chrono::milliseconds(10000), std::chrono::milliseconds(5)))
      << "the trial is ended";
  EXPECT_FALSE(std::filesystem::exists(trial_folder())) << "its files went with it";
  EXPECT_TRUE(alive(hosting)) << "hosting's client goes on";
  EXPECT_TRUE(state_.enabled.load());
  ASSERT_TRUE(state_.hosting.client.has_value());
  EXPECT_EQ(state_.hosting.client->id(), hosting);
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
