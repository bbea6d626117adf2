// The supervisor's passes with a clock that does not sleep and a world the test controls; the
// clients it starts are real child processes, and what they "log" goes to a real frpc.log.
#include "app/supervisor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "app/adoption.h"
#include "tests/support/archive_support.h"
#include "app/commands.h"
#include "tests/support/frp_support.h"
#include "tests/support/hosting_support.h"
#include "app/heal.h"
#include "tests/support/status_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/status_recorder.h"
#include "tests/support/support.h"
#include "app/status.h"
#include "tests/support/net_support.h"
#include "mc-core/platform/connections.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/proctable.h"
#include "tests/support/test_support.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSuccessLine =
    "2026-12-21 13:05:08.644 [I] [client/control.go:174] [c415b36d9b2d65a9] [mc-java] start proxy success\n";
// The published problem text keeps only the proxy name and what follows it, "[mc-java] start
// error: port not allowed". The time, level, source position and run id are cut off.
constexpr const char* kNotAllowedLine =
    "2026-12-21 13:05:07.130 [W] [client/control.go:172] [7edd0483a7fd5884] [mc-java] start error: port not allowed\n";

using Recorder = test::StatusRecorder;

bool process_gone(int pid) { return !test::process_alive(pid); }

// Tells whether something accepts connections on the loopback port, waiting one second at most.
// The port test uses it to see when frps has let go of a public port.
bool probe_port_open(uint16_t port) {
  return platform::tcp_connect(platform::loopback_v4(port), std::chrono::seconds(1)).ok();
}

// Adds to the log as a client would, without truncating it. The stream is a temporary, so the text
// is flushed and the file closed before the next statement, and a pass that follows finds it.
void append_log(const std::string& text) {
  std::filesystem::create_directories(client_log_path().parent_path());
  std::ofstream(client_log_path(), std::ios::app) << text;
}

class Supervisor : public ::testing::Test {
 protected:
  // config() reads closed_ and dir_ gives the path, so both must stay declared above state_:
  // members are initialised in the order of their declaration, not of this list.
  Supervisor() : state_(config(), dir_ / "config.json") {}
  // The destructor's body runs before any member is destroyed, so a lingering child is ended while
  // the state and the data folder still exist.
  ~Supervisor() override { stop_client(state_); }

  AppConfig config() const {
    AppConfig c = default_config();
    c.server = "127.0.0.1";
    c.remote_port = closed_;  // the tunnel probe answers at once: down
    c.token = "t";
    // Never downloaded from here, because deps() replaces ensure_client. The tests only compare
    // the address that the pass hands over.
    c.frpc_url = "http://127.0.0.1:1/frp.tar.gz";
    return c;
  }

  SupervisorDeps deps() {
    return SupervisorDeps{
        .sleep =
            [this](milliseconds d) {
              sleeps_.push_back(d.count());
              wall_ += d;  // the wall clock runs with the pauses, unless the test makes it jump
              if (on_sleep_) on_sleep_(d);
            },
        .find_lan_port =
            [this] {
              if (on_find_) on_find_();
              return lan_port_;
            },
        .ensure_client = [this](const std::string& url, const platform::ProgressFn&) -> Result<Ok> {
          provisioned_.push_back(url);
          return provision_error_ ? Result<Ok>(Error{*provision_error_}) : Result<Ok>(Ok{});
        },
        .write_client_config = [this](const AppConfig& c, uint16_t port) -> Result<std::filesystem::path> {
          written_.push_back({c, port});
          EXPECT_EQ(c, copy_config(state_));
          if (write_error_) return *write_error_;
          return client_config_path();
        },
        .start_client = [this]() -> Result<platform::ChildProcess> {
          ++starts_;
          if (on_start_) on_start_();
          if (start_error_) return *start_error_;
          auto child = platform::start_process({client_program_, client_args_, std::nullopt, true});
          if (child) last_started_pid_ = child->id();
          append_log(start_log_);  // what this "frpc" says about its proxy
          return child;
        },
        .send_report =
            [this](const AppConfig& c, uint16_t port) {
              reports_.push_back({state_.pass_count.load() - 1, port, c});
            },
        .poll_sleep =
            [this](milliseconds d) {
              polls_ += d;
              if (on_poll_) on_poll_();
            },
        .discard_client = [this] { ++discarded_; },
        .port_held_by_another = [this](uint16_t port) { return taken_port_ == port; },
        .reach_operator = [this](const std::string&, uint16_t, milliseconds) { return reach_; },
        .cut_connections = [this](const platform::ChildProcess& c, uint16_t server_port,
                                  uint16_t lan_port) -> Result<size_t> {
          cuts_.push_back({c.id(), server_port, lan_port});
          return cut_result_;
        },
        .wall_clock = [this] { return wall_; },
        .last_received = [this](const platform::ChildProcess&, uint16_t, uint16_t) { return last_received_; },
    };
  }

  // Runs one pass and gives the events it published.
  std::vector<json> pass() {
    sleeps_.clear();
    run_supervisor_pass(state_, events_, deps(), memory_);
    return events_.take();
  }
  void switch_on() { ASSERT_TRUE(dispatch_command(state_, "set_enabled", nlohmann::json{{"on", true}}).ok()); }
  void switch_off() { ASSERT_TRUE(dispatch_command(state_, "set_enabled", nlohmann::json{{"on", false}}).ok()); }
  std::optional<platform::ChildProcess>& client() { return state_.hosting.client; }

  test::DataFolder dir_;
  test::ClosedPort closed_, other_closed_;
  AppState state_;
  SupervisorMemory memory_;  // the supervisor thread's, kept from pass to pass
  Recorder events_;
  std::optional<uint16_t> lan_port_;
  std::optional<uint16_t> taken_port_;  // another account listens there
  std::optional<std::string> provision_error_;
  std::optional<Error> write_error_, start_error_;
  std::filesystem::path client_program_ = test::lingering_program().program;
  std::vector<std::string> client_args_ = test::lingering_program().args;
  std::string start_log_ = kSuccessLine;
  std::function<void()> on_start_, on_find_, on_poll_;
  std::function<void(milliseconds)> on_sleep_;
  std::vector<long> sleeps_;
  std::vector<std::string> provisioned_;
  std::vector<std::pair<AppConfig, uint16_t>> written_;
  int starts_ = 0, discarded_ = 0;
  milliseconds polls_{0};
  int last_started_pid_ = -1;
  OperatorReach reach_ = OperatorReach::reachable;  // what a look at the operator's frps finds
  Result<size_t> cut_result_ = size_t{1};
  struct Cut {
    int client;
    uint16_t server_port, lan_port;
    bool operator==(const Cut&) const = default;
  };
  std::vector<Cut> cuts_;
  // Since the client's connection to frps received data: long before any check, unless a test says.
  std::optional<milliseconds> last_received_ = std::chrono::minutes(10);
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
  struct Report {
    uint32_t pass;
    uint16_t port;
    AppConfig config;
  };
  std::vector<Report> reports_;
};

TEST_F(Supervisor, OffPassesSayStoppedEveryTwoSeconds) {
  for (int i = 0; i < 3; ++i) {
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0].dump(),
        R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"已停止","rtt_ms":null,"problem":null,"notice":null,"world":null,"download":null,)"
        R"("story":{"light":"","headline":"未开服","detail":"","message":"已停止","fault":false,"words":""}})");
    EXPECT_EQ(sleeps_, std::vector<long>{2000});
  }
  EXPECT_EQ(state_.pass_count.load(), 3u);
}

TEST_F(Supervisor, WaitingTouchesNothing) {
  switch_on();
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "等待你打开「对局域网开放」…");
  EXPECT_EQ(sleeps_, std::vector<long>{2000});
  // Saving an equal configuration is enough: the pass is told that settings were stored, not that
  // they differ, and leaves out its pause.
  on_find_ = [this] { replace_config(state_, copy_config(state_)); };  // saved while the pass looks for the game
  events = pass();
  EXPECT_TRUE(sleeps_.empty()) << "settings saved during the pass: the next pass comes at once";
  EXPECT_TRUE(provisioned_.empty());
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(starts_, 0);
}

TEST_F(Supervisor, StartThenRunning) {
  switch_on();
  store_client(state_, std::move(platform::start_process({test::lingering_program().program,
                                                          test::lingering_program().args, std::nullopt, true})
                                     .value()));
  int previous = client()->id();
  lan_port_ = 25570;
  auto events = pass();
  EXPECT_EQ(provisioned_, std::vector<std::string>{config().frpc_url});
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].second, 25570);
  EXPECT_TRUE(process_gone(previous)) << "the previous client is stopped before the start";
  EXPECT_EQ(starts_, 1);
  EXPECT_LT(polls_, 50ms) << "the wait after the start ends with frpc's success line";
  EXPECT_EQ(sleeps_, std::vector<long>{2000});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_EQ(events[0]["local_port"], 25570);
  EXPECT_EQ(events[0]["frpc_running"], true);
  EXPECT_EQ(events[0]["problem"], nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].port, 25570);

  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25570");
  EXPECT_EQ(sleeps_, std::vector<long>{2000});
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(reports_.size(), 1u) << "pass 1 is no multiple of 8";
}

TEST_F(Supervisor, FailedProvisioningIsRetriedAfterGrowingPauses) {
  switch_on();
  lan_port_ = 25570;
  provision_error_ = "下载失败: Could not connect to server";
  std::vector<long> pauses;
  for (int i = 0; i < 8; ++i) {
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "下载 frpc 失败：下载失败: Could not connect to server");
    pauses.push_back(sleeps_.empty() ? 0 : sleeps_[0]);
  }
  EXPECT_EQ(pauses, (std::vector<long>{3000, 6000, 12000, 24000, 48000, 96000, 120000, 120000}));
  EXPECT_TRUE(written_.empty()) << "no frpc.toml";
  EXPECT_EQ(starts_, 0);

  AppConfig c = copy_config(state_);
  c.frpc_url = "http://127.0.0.1:2/frp.tar.gz";  // another address: a fresh first try
  replace_config(state_, c);
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{3000});
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{6000});

  switch_off();
  pass();
  switch_on();
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{3000}) << "switching off starts the count again";
  pass();
  switch_off();
  switch_on();
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{3000}) << "so does a turn of the switch that no pass saw";

  provision_error_.reset();
  auto events = pass();
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  provision_error_ = "下载失败: x";
  stop_client(state_);
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{3000}) << "a success starts the count again";
}

TEST_F(Supervisor, StartsThatMakeNoClientPauseLongerEachTime) {
  switch_on();
  lan_port_ = 25570;
  // A port from earlier hosting is put in place to show that a failed start does not overwrite it
  // with 25570.
  with_hosting(state_, [&](Hosting& h) { h.port = 25569; });
  start_error_ = test::system_error_of(std::errc::no_such_file_or_directory);
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "启动 frpc 失败：" + start_error_->message);  // "No such file or directory" on Linux
  EXPECT_EQ(events[0]["problem"], nullptr);
  EXPECT_EQ(view_hosting(state_).port, 25569) << "last_port keeps its value";
  EXPECT_FALSE(client().has_value());
  // Second failure in a row, so 2 s has become 4 s.
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{4000});

  start_error_.reset();
  // The failure now lies in writing the file, yet the pause goes on to 8 s: failed writes and
  // failed starts share one count.
  write_error_ = test::system_error_of(std::errc::permission_denied);
  events = pass();
  EXPECT_EQ(events[0]["message"], "写入 frpc 配置失败：" + write_error_->message);  // "Permission denied" on Linux
  EXPECT_EQ(sleeps_, std::vector<long>{8000});
  EXPECT_EQ(starts_, 2) << "no client is started with an old file";
  EXPECT_TRUE(reports_.empty());
  // Neither a missing file nor a denied write has the client file discarded. Permission denied
  // counts as a refusal only when it comes from the start itself.
  EXPECT_EQ(discarded_, 0);
}

TEST_F(Supervisor, AClientFileTheSystemRefusesToRunIsFetchedAgainOnce) {
  switch_on();
  lan_port_ = 25570;
  // Two passes for each kind of refusal make four failed starts in a row, and only the first of
  // them may discard the file. Otherwise a file the system never accepts would be fetched before
  // each try.
  for (std::errc refusal : {std::errc::executable_format_error, std::errc::permission_denied}) {
    start_error_ = test::system_error_of(refusal);
    pass();
    pass();
  }
  EXPECT_EQ(discarded_, 1) << "once, not before every start";
  start_error_.reset();
  pass();  // a start that succeeds
  // The good start has ended the run of failures; stopping its client makes the next pass start
  // again and meet the refusal.
  stop_client(state_);
  start_error_ = test::system_error_of(std::errc::executable_format_error);
  pass();
  EXPECT_EQ(discarded_, 2) << "after a success, a refused file is fetched again";
}

// Security software that blocks frpc as it starts or removes it right after its download: the
// player is told which folder to allow, with a growing pause, and the client is fetched once more
// at most. The download and the client's file are real; the start's failure is injected through
// the process runner, or is the real start of a file removed right after provisioning.
TEST_F(Supervisor, SecuritySoftwareIsToldPlainlyAndTheClientFetchedOnceMoreAtMost) {
  using Start = std::function<Result<platform::ChildProcess>()>;
  std::vector<std::pair<std::string, Start>> cases;
  for (const auto& [name, error] : test::security_software_errors())
    cases.push_back({"starting it fails with " + name, [e = error] { return Result<platform::ChildProcess>(e); }});
  cases.push_back({"access denied on the file just verified",
                   [] { return Result<platform::ChildProcess>(test::system_error_of(std::errc::permission_denied)); }});
  cases.push_back({"the file removed right after provisioning", [] {
                     std::filesystem::remove(client_exe_path());
                     return start_client();
                   }});
  test::HttpServer server;
  const std::string archive = test::make_archive({{"frp/" + client_exe_path().filename().string(), "never run"}});
  server.answer("/frp.zip", {200, archive});
  AppConfig c = config();
  c.frpc_url = server.url("/frp.zip") + "#sha256=" + test::sha256_hex(archive);
  replace_config(state_, c);
  lan_port_ = 25570;
  for (const auto& [name, start] : cases) {
    SCOPED_TRACE(name);
    switch_off();
    pass();
    ASSERT_TRUE(discard_client().ok());
    switch_on();
    SupervisorDeps d = deps();
    d.ensure_client = [](const std::string& url, const platform::ProgressFn& progress) {
      return ensure_client(url, {}, progress);
    };
    d.client_present = [] { return client_file_usable(client_exe_path()); };
    d.discard_client = [] { (void)discard_client(); };
    d.start_client = start;
    const size_t downloads = server.requests().size();
    std::vector<std::string> messages;
    std::vector<long> pauses;
    for (int i = 0; i < 6; ++i) {
      sleeps_.clear();
      run_supervisor_pass(state_, events_, d, memory_);
      std::vector<json> events = events_.take();
      ASSERT_FALSE(events.empty());
      messages.push_back(events.back()["message"]);
      pauses.insert(pauses.end(), sleeps_.begin(), sleeps_.end());
    }
    EXPECT_EQ(messages, std::vector<std::string>(6, security_software_text()));
    EXPECT_NE(messages[0].find(platform::path_to_utf8(data_dir())), std::string::npos) << "the folder to allow";
    EXPECT_EQ(server.requests().size() - downloads, 2u) << "the first download and one fresh one, no loop";
    EXPECT_EQ(pauses, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 64000}));
    EXPECT_FALSE(client().has_value());
  }
}

TEST_F(Supervisor, FrpcsOwnFailureEndsTheStartAndTheRetriesWaitLonger) {
  switch_on();
  lan_port_ = 25570;
  start_log_ = kNotAllowedLine;  // frpc stays up after this, retrying by itself every 30 s
  std::vector<long> pauses;
  // Nine passes go past the limit: 2000 · 2^5 gives 64000 for the sixth, and the seventh would be
  // 128000, so it and the two after it stay at 120000.
  for (int i = 0; i < 9; ++i) {
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["problem"],
              (json{{"kind", "port_not_allowed"}, {"text", "[mc-java] start error: port not allowed"}}));
    EXPECT_EQ(events[0]["frpc_running"], false);
    EXPECT_TRUE(process_gone(last_started_pid_)) << "the failed client is ended";
    long pause = sleeps_.empty() ? 2000 : sleeps_[0];
    // The message must name the pause that is really taken, in whole seconds: 64000 ms is shown as
    // 64.
    EXPECT_EQ(events[0]["message"], "隧道未连通，" + std::to_string(pause / 1000) + " 秒后重试");
    pauses.push_back(pause);
  }
  EXPECT_EQ(pauses, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000, 120000}));
  EXPECT_EQ(starts_, 9);
  EXPECT_TRUE(reports_.empty()) << "no report while failing";

  start_log_ = kSuccessLine;
  auto events = pass();
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_EQ(events[0]["problem"], nullptr);
  EXPECT_EQ(reports_.size(), 1u);
  // The success ends a run of nine failures and the pause drops from 120 s to 2 s at once.
  EXPECT_EQ(sleeps_, std::vector<long>{2000});

  // The same client fails later (frps went away): the problem shows, frpc retries by itself.
  append_log(
      "2026-12-21 13:11:09.571 [W] [client/service.go:323] [9059a97c832db5aa] connect to server error: "
      "dial tcp 127.0.0.1:17500: connect: connection refused\n");
  events = pass();
  // Once its proxy has started, a client that reports trouble is kept, unlike one that fails
  // during its start. Message and frpc_running stay as they were and only the problem field
  // changes.
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25570");
  EXPECT_EQ(events[0]["problem"]["kind"], "server_unreachable");
  EXPECT_EQ(events[0]["frpc_running"], true);
  // 16 is a multiple of 8, so a periodic report would be due in this pass. The trouble last
  // written to the log is what holds it back.
  state_.pass_count.store(16);
  pass();
  EXPECT_EQ(reports_.size(), 1u) << "no periodic report while the proxy is down";
  // A later success line outweighs the error before it. The pass that reads it is number 17, so no
  // periodic report is due either, and the count must stay at one.
  append_log(kSuccessLine);
  events = pass();
  EXPECT_EQ(events[0]["problem"], nullptr);
  EXPECT_EQ(reports_.size(), 1u) << "one report per start";

  // A fresh failure after the success starts the count again.
  test::kill_process(last_started_pid_);
  // A kill takes effect a little later. The next pass must find the client ended, or it would
  // treat it as running and start nothing.
  for (auto deadline = std::chrono::steady_clock::now() + test::scaled(10s); client_is_running(state_);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed client still runs after 10 s";
    std::this_thread::sleep_for(1ms);
  }
  start_log_ = kNotAllowedLine;
  // The start fails again, but the success in between has cleared the count, so the pause is 2 s
  // and not the 120 s reached before.
  pass();
  EXPECT_EQ(sleeps_, std::vector<long>{2000});
}

TEST_F(Supervisor, AClientThatEndsBeforeItsProxyStartedIsAFailedStart) {
  switch_on();
  lan_port_ = 25570;
  client_program_ = test::quick_program().program;
  client_args_ = test::quick_program().args;
  start_log_ = "";
  // The injected poll does not sleep; here it does, in both passes, so that each wait (1500
  // polls) outlasts the client's own exit however busy the machine is: a start whose wait ran
  // out first counts as a client that runs, and the next pause is 2 s rather than 4 (seen under
  // wine on two loaded cores when only the first pass slept).
  on_poll_ = [] { std::this_thread::sleep_for(test::scaled(2ms)); };
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "隧道未连通，2 秒后重试");
  EXPECT_LT(polls_, 1500ms) << "the wait ends when the client ends";
  pass();
  on_poll_ = nullptr;
  EXPECT_EQ(sleeps_, std::vector<long>{4000});
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Supervisor, ADeadClientOrAnotherPortRestarts) {
  switch_on();
  lan_port_ = 25570;
  pass();
  test::kill_process(last_started_pid_);
  // Waits until the state itself sees the client as ended, since that is what the next pass goes
  // by.
  for (auto deadline = std::chrono::steady_clock::now() + test::scaled(10s); client_is_running(state_);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed client still runs after 10 s";
    std::this_thread::sleep_for(1ms);
  }
  auto events = pass();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_EQ(sleeps_, std::vector<long>{2000}) << "its proxy had started: no longer pause";
  // Each start that works is reported, so the restart brings a second report although the port is
  // the same.
  EXPECT_EQ(reports_.size(), 2u);

  int old = last_started_pid_;
  // The client is alive, but its file forwards 25570. The new port needs a new file and a new
  // client, and the old one has to end first.
  lan_port_ = 25571;
  events = pass();
  EXPECT_EQ(starts_, 3);
  ASSERT_EQ(written_.size(), 3u);
  EXPECT_EQ(written_[2].second, 25571);
  EXPECT_TRUE(process_gone(old));
  EXPECT_EQ(view_hosting(state_).port, 25571);

  lan_port_.reset();  // the game is gone: the client keeps running
  events = pass();
  EXPECT_EQ(events[0]["message"], "等待你打开「对局域网开放」…");
  EXPECT_EQ(events[0]["local_port"], 25571);
  EXPECT_TRUE(client_is_running(state_));
  // The world is back on the port the client already forwards, after a single missing pass, so the
  // client is kept and starts_ stays at 3.
  lan_port_ = 25571;
  events = pass();
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25571");
  EXPECT_EQ(starts_, 3);
}

constexpr const char* kWaiting = "等待你打开「对局域网开放」…";
// Said after a client was stopped because its world closed. kWaiting is for a world that is merely
// awaited, and also for the first missing pass, when the client still runs.
constexpr const char* kPausedForWorld = "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…";

// Whoever takes a closed world's port must not get the friends' connections: a world missing
// for two passes in a row stops the client, and the page says why until the world is back.
TEST_F(Supervisor, AWorldMissingTwoPassesInARowPausesTheClientUntilItComesBack) {
  switch_on();
  lan_port_ = 25570;
  pass();
  ASSERT_EQ(starts_, 1);
  int first = last_started_pid_;

  lan_port_.reset();
  auto events = pass();
  EXPECT_EQ(events[0]["message"], kWaiting) << "one late answer is no closed world";
  EXPECT_TRUE(client_is_running(state_));
  lan_port_ = 25570;
  append_log(kNotAllowedLine);  // what the client says last is not why it will stop
  events = pass();
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25570") << "a confirmed world starts the count again";
  EXPECT_FALSE(events[0]["problem"].is_null());

  // The earlier miss no longer counts, because the world was seen in between: it takes these two
  // passes in a row to stop the client.
  lan_port_.reset();
  pass();
  events = pass();
  EXPECT_EQ(events[0]["message"], kPausedForWorld);
  EXPECT_TRUE(events[0]["problem"].is_null()) << "the page shows the message, not a problem";
  EXPECT_FALSE(events[0]["frpc_running"].get<bool>());
  EXPECT_TRUE(events[0]["local_port"].is_null()) << "no client forwards the old port";
  EXPECT_TRUE(events[0]["enabled"].get<bool>()) << "hosting stays on";
  EXPECT_TRUE(process_gone(first));
  events = pass();
  EXPECT_EQ(events[0]["message"], kPausedForWorld) << "said until the world is back";
  EXPECT_EQ(starts_, 1);

  lan_port_ = 25571;  // the world opened again, on a new port
  events = pass();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25571");
  EXPECT_TRUE(client_is_running(state_));

  // Switched off and on, a missing world is only awaited.
  lan_port_.reset();
  pass();
  pass();
  // The two passes above have paused the client again. A pass with hosting off clears that, so the
  // next message no longer speaks of a closed world.
  switch_off();
  pass();
  switch_on();
  events = pass();
  EXPECT_EQ(events[0]["message"], kWaiting);
}

TEST_F(Supervisor, AClientWhoseClosedWorldsPortAnotherAccountHoldsIsStoppedAtOnce) {
  switch_on();
  lan_port_ = 25570;
  pass();
  int first = last_started_pid_;
  lan_port_.reset();
  // Makes port_held_by_another answer yes for 25570 alone. With the port known to be in other
  // hands, the second missing pass is not waited for.
  taken_port_ = 25570;
  auto events = pass();
  EXPECT_EQ(events[0]["message"], kPausedForWorld);
  EXPECT_TRUE(process_gone(first));
  EXPECT_FALSE(client_is_running(state_));
}

// A client left by an earlier run is trusted only once its tunnel has been seen up.
TEST_F(Supervisor, AnAdoptedClientWhoseTunnelStaysDownIsRestarted) {
  // The file is written by the program's own function with the current settings and port 25570, so
  // the leftover looks like a client started with them.
  ASSERT_TRUE(write_client_config(copy_config(state_), 25570).ok());
  test::write_text(client_log_path(), "");  // its log says nothing: it counted as running
  std::filesystem::create_directories(client_exe_path().parent_path());
  std::filesystem::copy_file(QM_TEST_CLIENT_STAND_IN, client_exe_path());
  platform::StartOptions launch = client_start_options();
  int leftover = test::start_detached(launch.program, launch.args);
  ASSERT_GT(leftover, 0);
  const std::filesystem::path program = std::filesystem::weakly_canonical(launch.program);
  // A new process may not be running its program yet when its id is returned. Adoption is tried
  // only after the process table shows the client's file, compared as a resolved path.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       platform::program_of(static_cast<uint32_t>(leftover)) != program;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the leftover never ran the client's file";
    std::this_thread::sleep_for(5ms);
  }
  adopt_leftover_client(state_);
  // Adopting the client also switches hosting on, with no set_enabled command. The id shows that
  // the running process was taken over and not replaced.
  ASSERT_TRUE(state_.enabled.load());
  ASSERT_TRUE(client().has_value() && client()->id() == leftover);

  lan_port_ = 25570;
  auto events = pass();
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25570");
  EXPECT_FALSE(events[0]["tunnel_up"].get<bool>());
  EXPECT_EQ(starts_, 0) << "given the pause to show its tunnel";
  // The pause is only recorded, so this pass follows at once. closed_ still refuses the tunnel
  // probe, and the client has not been seen up since its adoption.
  events = pass();
  EXPECT_EQ(starts_, 1) << "down past the pause: restarted";
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_FALSE(test::process_alive(leftover));
  EXPECT_NE(client()->id(), leftover);
}

TEST_F(Supervisor, SettingsSavedWhileHostingRestartTheClientWhenTheyReachItsFile) {
  switch_on();
  lan_port_ = 25570;
  pass();
  int first = last_started_pid_;

  AppConfig c = copy_config(state_);
  c.site = "http://127.0.0.1:9/";  // not in frpc.toml: the client keeps running
  // The save itself does not restart the client; what counts is whether a value that goes into
  // frpc.toml differs.
  replace_config(state_, c);
  auto events = pass();
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25570");

  struct Change {
    const char* what;
    std::function<void(AppConfig&)> apply;
  } changes[] = {
      {"server", [](AppConfig& c) { c.server = "localhost"; }},
      {"server_port", [](AppConfig& c) { c.server_port = 7001; }},
      {"token", [](AppConfig& c) { c.token = "t2"; }},
      {"remote_port", [this](AppConfig& c) { c.remote_port = other_closed_; }},
  };
  for (const Change& change : changes) {
    // The changes pile up in c, so the last round holds all four. Each round differs from the one
    // before in a single field, which pins the restart on that field.
    change.apply(c);
    replace_config(state_, c);
    size_t reports = reports_.size();
    events = pass();
    EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570") << change.what;
    EXPECT_TRUE(process_gone(first)) << change.what;
    EXPECT_EQ(written_.back().first, c) << change.what;
    ASSERT_EQ(reports_.size(), reports + 1) << change.what;
    EXPECT_EQ(reports_.back().config.remote_port, c.remote_port) << "the report names the new client's port";
    EXPECT_EQ(reports_.back().config.token, c.token);
    // The next round checks that this client is ended, so it has to follow each restart.
    first = last_started_pid_;
  }
}

TEST_F(Supervisor, SwitchedOffDuringTheStart) {
  switch_on();
  lan_port_ = 25570;
  // Leaves one report behind, which is the one counted at the end: the start that is switched off
  // must add none.
  pass();  // a Start pass
  stop_client(state_);
  // The switch goes off just before the process is made. It finds no client to stop, so the pass
  // has to notice the change afterwards and end the new process itself.
  on_start_ = [this] { switch_off(); };
  auto events = pass();
  EXPECT_TRUE(events.empty()) << "nothing is published; the switch has woken the next pass";
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(process_gone(last_started_pid_)) << "the new process is ended";
  EXPECT_FALSE(client().has_value());
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(Supervisor, SwitchedOffDuringTheWaitAfterTheStart) {
  switch_on();
  lan_port_ = 25570;
  start_log_ = "";  // frpc has not said anything yet
  on_poll_ = [this] {
    // Switches off in the first poll only, so further polls of the same wait would not send the
    // command again.
    if (state_.enabled.load()) switch_off();
  };
  auto events = pass();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(reports_.empty()) << "no report for a client switched off";
  EXPECT_TRUE(process_gone(last_started_pid_));
  // The port is cleared along with the client, so no later status can name a port that nothing
  // forwards.
  with_hosting(state_, [](Hosting& h) {
    EXPECT_FALSE(h.client.has_value());
    EXPECT_FALSE(h.port.has_value());
  });
  on_poll_ = nullptr;
  events = pass();
  EXPECT_EQ(events[0]["message"], "已停止");
}

TEST_F(Supervisor, ALateSuccessLineIsReportedOnceByTheNextPass) {
  switch_on();
  lan_port_ = 25570;
  start_log_ = "";
  auto events = pass();
  // Neither success nor failure is in the log and the process lives on, so the whole wait is used.
  // Silence is not a failure: the client is kept and only the report is put off.
  EXPECT_EQ(polls_, 1500ms) << "the fixed wait is the upper bound";
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_TRUE(reports_.empty());
  append_log(kSuccessLine);
  pass();
  pass();
  // Passes 1 and 2 are no multiples of 8, so the one report must be the one put off by the start,
  // and the second pass must not repeat it.
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(Supervisor, PeriodicReportsFallOnPassNumbersThatAreMultiplesOfEight) {
  switch_on();
  lan_port_ = 25570;
  // Starting at 12 keeps the report of the start apart from the periodic ones, since 12 is no
  // multiple of 8.
  state_.pass_count.store(12);
  pass();                               // pass 12: a Start pass, which reports
  for (int i = 0; i < 12; ++i) pass();  // passes 13 to 24: Running
  std::vector<uint32_t> reported;
  for (auto& r : reports_) reported.push_back(r.pass);
  EXPECT_EQ(reported, (std::vector<uint32_t>{12, 16, 24}));
}

// The real frpc against a real frps made to refuse it in each way it can: the pass's clock is
// injected, the waits for frpc's log wait for the log.
class RealServer : public ::testing::Test {
 protected:
  SupervisorDeps deps() {
    SupervisorDeps d = system_supervisor_deps();
    d.sleep = [this](milliseconds p) { sleeps_.push_back(p.count()); };
    d.find_lan_port = [this] { return std::optional<uint16_t>(game_.port()); };
    d.send_report = [this](const AppConfig&, uint16_t port) { reports_.push_back(port); };
    // These tests read frpc's own words with the world's port given: no game log is watched, so
    // that no log line elsewhere on the machine can ring a pass's pause away.
    d.watch_game_logs = {};
    // The program gives frpc 1.5 s of short waits to tell how its start went. Here each wait
    // lasts until frpc writes to its log or ends (within what is left of 20 s a pass), so that a
    // loaded machine, where frpc may take longer to start, gives it the time it needs: what these
    // tests check is how frpc's own words are read.
    d.poll_sleep = [this](milliseconds) {
      const uint64_t logged = client_log_end(client_log_path());
      while (std::chrono::steady_clock::now() < settle_until_) {
        if (client_log_end(client_log_path()) != logged || !client_is_running(state_)) return;
        std::this_thread::sleep_for(2ms);
      }
    };
    return d;
  }
  std::vector<json> pass() {
    settle_until_ = std::chrono::steady_clock::now() + test::scaled(20s);
    run_supervisor_pass(state_, events_, deps(), memory_);
    return events_.take();
  }
  void set(const std::function<void(AppConfig&)>& change) {
    AppConfig c = copy_config(state_);
    change(c);
    replace_config(state_, c);
  }
  // Three starts in a row: each ends with frpc's own failure, the pauses grow, nothing is reported.
  void expect_failing_starts(const char* kind, const std::string& text) {
    for (long expected : {2000L, 4000L, 8000L}) {
      sleeps_.clear();
      auto events = pass();
      ASSERT_EQ(events.size(), 1u) << kind;
      EXPECT_EQ(events[0]["problem"]["kind"], kind);
      EXPECT_NE(events[0]["problem"]["text"].get<std::string>().find(text), std::string::npos) << events[0].dump();
      EXPECT_EQ(events[0]["message"], "隧道未连通，" + std::to_string(expected / 1000) + " 秒后重试");
      EXPECT_EQ(events[0]["frpc_running"], false);
      EXPECT_EQ(sleeps_, std::vector<long>{expected}) << kind;
      EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "the failed frpc is ended";
    }
    EXPECT_TRUE(reports_.empty()) << "no report while failing";
  }
  void expect_a_good_start() {
    sleeps_.clear();
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 " + std::to_string(game_.port()));
    EXPECT_EQ(events[0]["problem"], nullptr);
    EXPECT_EQ(events[0]["frpc_running"], true);
    EXPECT_EQ(sleeps_, std::vector<long>{2000}) << "a success starts the count again";
    EXPECT_EQ(reports_, std::vector<uint16_t>{game_.port()}) << "one report for the start that worked";
  }

  test::DataFolder dir_;
  test::LoopbackHosting hosting_{dir_ / "config.json"};
  AppState& state_ = hosting_.state;
  const test::HeldPort other_port_;  // a second players' port, for frps's allowed ports
  const uint16_t frps_port_ = hosting_.frps_port, public_port_ = hosting_.public_port;
  test::Listener game_;
  SupervisorMemory memory_;
  Recorder events_;
  std::vector<long> sleeps_;
  std::vector<uint16_t> reports_;
  std::chrono::steady_clock::time_point settle_until_;
};

TEST_F(RealServer, AWrongToken) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  set([](AppConfig& c) { c.token = "wrong"; });
  // frps refuses the login itself, before any proxy is considered, so the text is about the token
  // and names no proxy.
  expect_failing_starts("token_refused", "token in login doesn't match token from configuration");
  set([](AppConfig& c) { c.token = "right"; });
  expect_a_good_start();
}

TEST_F(RealServer, APlayersPortTheServerDoesNotAllow) {
  test::Frps frps(dir_.path(), frps_port_, "right",
                  "allowPorts = [{ single = " + std::to_string(other_port_) + " }]\n");
  ASSERT_TRUE(frps.ready());
  // The server allows other_port_ alone while the settings still ask for public_port_. The login
  // works and only the proxy is refused.
  expect_failing_starts("port_not_allowed", "[mc-java] start error: port not allowed");
  set([this](AppConfig& c) { c.remote_port = other_port_; });
  expect_a_good_start();
}

TEST_F(RealServer, APlayersPortAnotherClientsProxyHolds) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  // Another user's frpc, with a proxy of another name on our players' port.
  test::TempDir other;
  std::string toml =
      "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(frps_port_) +
      "\nauth.token = \"right\"\nlog.to = \"" + test::host_path(other / "frpc.log") +
      "\"\n[[proxies]]\nname = \"someone-else\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 9\n"
      "remotePort = " +
      std::to_string(public_port_) + "\n";
  test::write_text(other / "frpc.toml", toml);
  // Held by pointer so that the test can end the other client at a chosen moment and not only at
  // the end of the scope.
  auto holder = std::make_unique<test::Helper>(
      std::vector<std::string>{test::tools_dir() + "/frpc", "-c", test::host_path(other / "frpc.toml")});
  (void)test::wait_until(
      [&] { return test::read_text(other / "frpc.log").find("start proxy success") != std::string::npos; },
      std::chrono::milliseconds(5000), std::chrono::milliseconds(25));
  // The result of the wait is dropped and the log read again here. The port must really be taken
  // before the passes begin, or their start would succeed.
  ASSERT_NE(test::read_text(other / "frpc.log").find("start proxy success"), std::string::npos);
  expect_failing_starts("port_in_use", "[mc-java] start error: port already used");
  // frps gives the port up only after it notices that this client has left. The wait that follows
  // keeps the good start from being refused once more.
  holder.reset();  // the other user leaves
  (void)test::wait_until([&] { return !probe_port_open(public_port_); }, std::chrono::milliseconds(5000),
                         std::chrono::milliseconds(25));
  expect_a_good_start();
}

// A start before frps runs (a machine that booted before its network, an operator's server that
// is down): no new client is started until frps can be reached, which is looked at every second
// instead of after growing pauses, and the page says which side is down.
TEST_F(RealServer, NoServerRunningIsLookedAtEverySecondAndUsedOnceItRuns) {
  const std::string down = "服务器 127.0.0.1 上的 frps 没有在运行：请服主检查；它恢复后会自动重连";
  uint64_t logged = 0;
  for (int look = 0; look < 3; ++look) {
    sleeps_.clear();
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    // frpc's own words: "connect: connection refused" on Linux, "connectex: …" on Windows.
    EXPECT_EQ(events[0]["problem"]["kind"], "server_unreachable");
    EXPECT_NE(events[0]["problem"]["text"].get<std::string>().find("dial tcp 127.0.0.1:" + std::to_string(frps_port_)),
              std::string::npos);
    EXPECT_EQ(events[0]["message"], down);
    EXPECT_EQ(sleeps_, std::vector<long>{1000}) << "look " << look;
    EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "no client while frps cannot be reached";
    if (look > 0) EXPECT_EQ(client_log_end(client_log_path()), logged) << "no frpc started to try";
    logged = client_log_end(client_log_path());
  }
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  expect_a_good_start();
}

// A connection cut under frpc, as a redial drops it unseen: frpc logs in again at once with its
// run id and frps hands it back its proxy (never "already exists"), so the players' port stays
// the client's.
TEST_F(RealServer, AClientWhoseConnectionIsCutLogsInAgainAndKeepsItsProxy) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  expect_a_good_start();
  const int client_id = state_.hosting.client->id();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // What frps sent at the login came in a moment ago, on the connection about to be cut.
  const auto since = [&] {
    return with_hosting(state_,
                        [&](Hosting& h) { return platform::last_received(*h.client, frps_port_, game_.port()); });
  };
  const std::optional<std::chrono::milliseconds> received = since();
  Result<size_t> cut =
      with_hosting(state_, [&](Hosting& h) { return platform::cut_connections(*h.client, frps_port_, game_.port()); });
  if (!cut && cut.error().code == std::errc::not_supported)
    GTEST_SKIP() << "this system lets no program cut another's connection; the supervisor starts a fresh client";
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  EXPECT_EQ(*cut, 1u) << "frpc's one connection to frps, multiplexed";
  ASSERT_TRUE(received.has_value());
  EXPECT_LE(*received, test::scaled(10s));
  EXPECT_TRUE(test::wait_until([&] { return count(test::read_text(client_log_path()), "start proxy success") == 2; },
                               test::scaled(10s), 25ms))
      << test::read_text(client_log_path());
  const std::string log = test::read_text(client_log_path());
  EXPECT_EQ(count(log, "login to server success"), 2u) << log;
  EXPECT_EQ(log.find("already exists"), std::string::npos) << log;
  EXPECT_EQ(state_.hosting.client->id(), client_id) << "the same client";
  EXPECT_TRUE(probe_port_open(public_port_));
}

TEST_F(RealServer, AnFrpcTomlThatCannotBeWrittenStartsNoClient) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  // An older frpc.toml would still let frpc start: a folder in its place cannot be replaced.
  std::filesystem::create_directories(client_config_path());
  // The system's own words for it ("Is a directory" on Linux).
  const std::string why_not =
      platform::write_file_replacing(client_config_path(), "x", platform::FileKind::private_data,
                                     platform::WhenNoTempFile::fail)
          .error()
          .message;
  // A failed write counts like a failed start, so the pauses are 2 s and then 4 s, and no frpc may
  // be running after either pass.
  for (long expected : {2000L, 4000L}) {
    sleeps_.clear();
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "写入 frpc 配置失败：" + why_not);
    EXPECT_EQ(events[0]["frpc_running"], false);
    EXPECT_EQ(sleeps_, std::vector<long>{expected});
    EXPECT_TRUE(test::processes_running(client_exe_path()).empty());
  }
  // The folder is empty, so remove() can delete it; the next pass then writes a normal file in its
  // place.
  std::filesystem::remove(client_config_path());
  expect_a_good_start();
}

// A world on the LAN port and a public address that answers as it while the tunnel is up.
class Healing : public Supervisor {
 protected:
  Healing() {
    AppConfig c = copy_config(state_);
    c.remote_port = public_->port();
    replace_config(state_, c);
    lan_port_ = world_.port();
  }
  // Started, then seen up by a Running pass.
  void host() {
    switch_on();
    ASSERT_EQ(pass()[0]["message"], starting());
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]["tunnel_up"].get<bool>()) << events[0].dump();
    ASSERT_EQ(sleeps_, std::vector<long>{2000});
  }
  void break_tunnel() { public_.reset(); }
  std::string starting() const { return "隧道启动中，本地端口 " + std::to_string(world_.port()); }
  // One pass: its last status's message and its pauses. A pass that finds the tunnel down tells
  // the page so at once, before it looks at what is down.
  std::pair<std::string, std::vector<long>> look() {
    auto events = pass();
    EXPECT_FALSE(events.empty());
    if (events.size() == 2) EXPECT_FALSE(events[0]["tunnel_up"].get<bool>());
    EXPECT_LE(events.size(), 2u);
    return {events.empty() ? "" : events.back()["message"].get<std::string>(), sleeps_};
  }

  const std::string ours_ = test::vanilla_status_json();
  test::Answerer world_{test::status_packet(ours_)};
  std::unique_ptr<test::Answerer> public_ = std::make_unique<test::Answerer>(test::status_packet(ours_));
};

// The tunnel broke while frps answers (a redial, a name that moved): the client's connection to
// frps is cut, never the world's, and frpc logs in again with its run id; a client with nothing
// to cut is started anew, after the old one has ended, and while frps still holds the old
// session the page says so and the next start comes soon, without growing pauses.
TEST_F(Healing, ABrokenTunnelHasItsConnectionCutOrItsClientStartedAnew) {
  host();
  const int first = client()->id();
  const Cut expected{first, copy_config(state_).server_port, world_.port()};
  break_tunnel();
  EXPECT_EQ(look(), std::pair(std::string(kReconnectingText), std::vector<long>{1000}));
  EXPECT_EQ(cuts_, std::vector<Cut>{expected});
  EXPECT_EQ(starts_, 1) << "the client keeps its run id";

  cut_result_ = size_t{0};  // nothing left to cut: frpc waits out its own back-off
  cuts_.clear();
  on_start_ = [first] { EXPECT_TRUE(process_gone(first)) << "never two clients at once"; };
  for (int i = 0; i < 100 && starts_ == 1; ++i) (void)look();  // past the cut's time to settle
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(cuts_.size(), 1u);

  start_log_ =
      "2026-12-21 13:05:07.130 [W] [client/control.go:172] [7edd0483a7fd5884] [mc-java] start error: "
      "proxy [mc-java] already exists\n";
  stop_client(state_);  // the fresh client's start comes anew, and frps refuses its proxy
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(look(), std::pair(std::string(kOldSessionHeldText), std::vector<long>{2000})) << i;
}

// A fault right after the start, before any status check saw the tunnel up: the client's proxy
// had started, so its connection is cut all the same; a tunnel that never worked with frps in
// reach (the operator's firewall, say) is not given new clients over and over.
TEST_F(Healing, AConnectionIsCutEvenBeforeTheTunnelWasSeenUpButNoClientIsStartedAnew) {
  switch_on();
  ASSERT_EQ(pass()[0]["message"], starting());
  break_tunnel();
  EXPECT_EQ(look().first, kReconnectingText);
  EXPECT_EQ(cuts_.size(), 1u);
  for (int i = 0; i < 10; ++i) (void)look();
  EXPECT_EQ(cuts_.size(), 2u) << "two cuts at most";
  EXPECT_EQ(starts_, 1);
  auto events = pass();
  ASSERT_EQ(events.size(), 1u) << "the status once";
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 " + std::to_string(world_.port()));
  EXPECT_FALSE(events[0]["tunnel_up"].get<bool>());
}

// frps cannot be reached while the tunnel is down: the page says which side is down, looks again
// every second, cuts nothing and starts nothing; once frps answers, the stale connection is cut
// at once, without waiting for a status check that could only fail.
TEST_F(Healing, WhileTheOperatorCannotBeReachedThePageSaysWhichSideIsDown) {
  host();
  break_tunnel();
  struct Case {
    OperatorReach reach;
    const char* says;
  } cases[] = {
      {OperatorReach::no_route, "本机网络断开了"},
      {OperatorReach::name_unresolved, "解析不出来"},
      {OperatorReach::no_answer, "没有回应"},
      {OperatorReach::refused, "frps 没有在运行"},
  };
  for (const Case& c : cases) {
    reach_ = c.reach;
    auto [message, pauses] = look();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(fault_text(c.reach, "127.0.0.1"), message);
    EXPECT_EQ(pauses, std::vector<long>{1000});
  }
  EXPECT_TRUE(cuts_.empty());
  EXPECT_EQ(starts_, 1);
  reach_ = OperatorReach::reachable;
  EXPECT_EQ(look().first, kReconnectingText);
  EXPECT_EQ(cuts_.size(), 1u);
}

// A check that ran out of patience while frps kept sending to the client (a congested slow link,
// a loaded machine, a link that just got slower) finds a working tunnel: the page keeps 在线,
// nothing is cut, the next look comes in a second with more patience; at the most patience, two
// such looks in a row at most, then it counts as down. (A connection that
// received nothing during the check is stale, and is cut at once: the other tests' client.)
TEST_F(Healing, ACheckThatRanOutOfPatienceWhileFrpsKeptSendingCutsNothing) {
  host();
  break_tunnel();
  last_received_ = milliseconds(0);
  std::vector<int64_t> patience;
  for (int i = 0; i < 20 && cuts_.empty(); ++i) {
    auto events = pass();
    if (!cuts_.empty()) break;
    EXPECT_TRUE(events.empty()) << "the page keeps what it said, look " << i;
    EXPECT_EQ(sleeps_, std::vector<long>{1000});
    patience.push_back(state_.probe_patience_ms.load());
  }
  // 1.5 s learnt on this fast link, then half as much again each look up to the most; two more.
  EXPECT_EQ(patience, (std::vector<int64_t>{2250, 3375, 5062, 6000, 6000, 6000})) << patience.size();
  EXPECT_EQ(cuts_.size(), 1u);
  EXPECT_EQ(starts_, 1);
}

// A wall clock far ahead of the pause's end means the machine slept: the connection from before
// the sleep is cut at once. A pause cut short, or one that took as long as it should, is no
// sleep; nor is a pass whose own work ran late (a loaded machine, a game running: the program
// waited for the CPU), which finds its tunnel up and cuts nothing.
TEST_F(Healing, AWakeFromSleepCutsTheConnectionAtOnce) {
  host();
  EXPECT_EQ(look().second, std::vector<long>{2000});
  EXPECT_TRUE(cuts_.empty());
  struct Case {
    const char* when;
    std::chrono::seconds late;
    bool in_pause;
    bool cut;
  } cases[] = {
      {"the pass's work waited for the CPU", std::chrono::seconds(12), false, false},
      {"the pass's work waited minutes", std::chrono::seconds(600), false, false},
      {"the pause ended a little late", std::chrono::seconds(4), true, false},
      {"the machine slept through the pause", std::chrono::seconds(600), true, true},
  };
  for (const Case& c : cases) {
    cuts_.clear();
    bool late_once = true;
    on_find_ = [&] {
      if (!c.in_pause && std::exchange(late_once, false)) wall_ += c.late;
    };
    on_sleep_ = [&](milliseconds) {
      if (c.in_pause && std::exchange(late_once, false)) wall_ += c.late;
    };
    (void)look();  // the pass whose pause, or whose successor's work, runs late
    auto [message, pauses] = look();
    EXPECT_EQ(cuts_.size(), c.cut ? 1u : 0u) << c.when;
    EXPECT_EQ(message, c.cut ? kReconnectingText : "运行中 · 本地端口 " + std::to_string(world_.port())) << c.when;
    on_find_ = {};
    on_sleep_ = {};
    if (c.cut) break;
  }
}

// The first failure gives the base itself, each further one doubles it: 2000 with 6 failures is
// 2000 · 2^5 = 64000, with 7 it would be 128000 and becomes 120000. The cases with 1000 and
// UINT32_MAX failures make sure that a huge count ends at the limit and does not overflow.
TEST(GrowingPause, DoublesUpToTwoMinutes) {
  struct Case {
    long first;
    uint32_t failures;
    long expected;
  } cases[] = {{2000, 1, 2000}, {2000, 2, 4000},  {2000, 6, 64000},  {2000, 7, 120000},         {2000, 1000, 120000},
               {3000, 1, 3000}, {3000, 6, 96000}, {3000, 7, 120000}, {3000, UINT32_MAX, 120000}};
  for (const Case& c : cases)
    EXPECT_EQ(growing_pause(milliseconds(c.first), c.failures).count(), c.expected) << c.first << " " << c.failures;
}

// The supervisor's passes on a thread of their own, as the program runs them, until `stop`.
class SupervisorThread {
 public:
  SupervisorThread(AppState& state, EventSink& events, const SupervisorDeps& deps)
      : state_(state), loop_([this, &state, &events, &deps] {
          SupervisorMemory memory;
          while (!done_) run_supervisor_pass(state, events, deps, memory);
          finished_ = true;
        }) {}
  ~SupervisorThread() {
    if (loop_.joinable()) stop();
  }
  // Wakes the pause until the thread has seen the end and ended, then joins it. A thread that
  // never ends fails the test here with a message instead of hanging the run (the process ends:
  // the thread still uses the test's state).
  void stop() {
    done_ = true;
    for (auto deadline = std::chrono::steady_clock::now() + test::scaled(10s); !finished_;) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the supervisor's thread has not ended 10 s after it was told to";
        std::abort();
      }
      wake_supervisor(state_);
      std::this_thread::sleep_for(5ms);
    }
    loop_.join();
  }

 private:
  AppState& state_;
  std::atomic<bool> done_{false}, finished_{false};
  std::thread loop_;
};

// The program's own pause, on the real clock: the switch ends it at once.
TEST(SupervisorPause, TheSwitchWakesThePauseAtOnce) {
  test::DataFolder dir;
  AppConfig c = default_config();
  c.token = "t";
  AppState state(c, dir / "config.json");
  Recorder events;
  SupervisorDeps deps = system_supervisor_deps();
  deps.find_lan_port = [] { return std::optional<uint16_t>(); };
  SupervisorThread loop(state, events, deps);
  auto is = [](const char* message) { return [message](const json& s) { return s["message"] == message; }; };
  ASSERT_TRUE(events.wait_for(is("已停止"), 5s));
  std::this_thread::sleep_for(100ms);  // well inside the 2 s pause of the Off pass
  events.take();
  auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatch_command(state, "set_enabled", nlohmann::json{{"on", true}}).ok());
  ASSERT_TRUE(events.wait_for(is("等待你打开「对局域网开放」…"), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s)
      << "the next pass came before the 2 s pause would have ended";
  events.take();
  clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatch_command(state, "set_enabled", nlohmann::json{{"on", false}}).ok());
  ASSERT_TRUE(events.wait_for(is("已停止"), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s);
  loop.stop();  // ends the pause the last pass may be in
}

// The program's own deps with clients that linger and log their success at once, and no download
// or report. `clients` records the id of the last one started and when the pass asked for it:
// the moment a pass acts, before the system's own time to start a process (seconds, under wine
// on a busy machine).
struct StartedClients {
  std::atomic<int> last_pid{-1};
  std::atomic<std::chrono::steady_clock::time_point> asked_at{};
};

void with_lingering_clients(SupervisorDeps& deps, StartedClients& clients) {
  deps.ensure_client = [](const std::string&, const platform::ProgressFn&) -> Result<Ok> { return Ok{}; };
  deps.write_client_config = [](const AppConfig&, uint16_t) -> Result<std::filesystem::path> {
    return client_config_path();
  };
  deps.start_client = [&clients]() -> Result<platform::ChildProcess> {
    clients.asked_at = std::chrono::steady_clock::now();
    auto child = platform::start_process(
        {test::lingering_program().program, test::lingering_program().args, std::nullopt, true});
    if (child) clients.last_pid = child->id();
    append_log(kSuccessLine);
    return child;
  };
  deps.send_report = [](const AppConfig&, uint16_t) {};
}

// Milliseconds from `from` to `to`, for the messages of a missed deadline.
long long ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// While a client is stored, the pause watches it: its end, or news in its log, brings the next
// pass (and its status) at once instead of after the 2 s or 3 s pause.
TEST(SupervisorPause, TheClientsNewsEndsThePauseAtOnce) {
  test::DataFolder dir;
  AppConfig c = default_config();
  c.server = "127.0.0.1";
  test::ClosedPort closed_public;
  c.remote_port = closed_public;
  c.token = "t";
  AppState state(c, dir / "config.json");
  Recorder events;
  StartedClients clients;
  SupervisorDeps deps = system_supervisor_deps();
  // A LAN port where nothing listens: each status asks the world there, and a port that some
  // other program holds silently would make every status wait out that question.
  test::ClosedPort closed_lan;
  const uint16_t lan_port = closed_lan;
  deps.find_lan_port = [lan_port] { return std::optional<uint16_t>(lan_port); };
  with_lingering_clients(deps, clients);
  switch_hosting_on(state);
  SupervisorThread loop(state, events, deps);
  auto message_is = [](std::string m) { return [m](const json& s) { return s["message"] == m; }; };
  ASSERT_TRUE(events.wait_for(message_is("隧道启动中，本地端口 " + std::to_string(lan_port)), 5s));
  // Each pass's 3 s pause begins as it publishes; the news must come before it ends, whatever
  // the machine's load.
  ASSERT_TRUE(events.wait_for(message_is("运行中 · 本地端口 " + std::to_string(lan_port)), 5s));
  auto pause_ends = std::chrono::steady_clock::now() + 3s;
  events.take();

  append_log(
      "2026-12-21 13:11:09.571 [W] [client/service.go:323] [9059a97c832db5aa] connect to server error: "
      "session shutdown\n");
  auto s = events.wait_for([](const json& s) { return s["problem"] != nullptr; }, 10s);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["problem"]["kind"], "server_unreachable");
  EXPECT_LT(std::chrono::steady_clock::now(), pause_ends) << "published within the 3 s pause";
  pause_ends = std::chrono::steady_clock::now() + 3s;
  events.take();

  const int first = clients.last_pid;
  const auto killed = std::chrono::steady_clock::now();
  test::kill_process(first);
  ASSERT_TRUE(events.wait_for(message_is("隧道启动中，本地端口 " + std::to_string(lan_port)), 10s));
  // The pass that restarts it is timed when it asks for the client, not when the new client
  // is up: that is the system's time to start a process.
  EXPECT_TRUE(clients.asked_at.load() > killed && clients.asked_at.load() < pause_ends)
      << "restarted within the 3 s pause: asked for " << ms_between(killed, clients.asked_at) << " ms after the kill";
  EXPECT_NE(clients.last_pid.load(), first);
  switch_hosting_off(state);
  loop.stop();
}

// While hosting is on, the game's log is watched: its line that opens the world brings the pass
// that starts the client at once, and its closing line the pass that stops it, each before the
// pause (2 s waiting, 2 s running) would have ended. Each pass is timed at its first step of its
// own (asking for the client; forgetting the world), not by its status, which comes after the
// system has started or ended a process (seconds, under wine on a busy machine). The log and its
// watch are real (inotify; change notifications on Windows).
TEST(SupervisorPause, TheGamesLogWakesThePauseAtOnce) {
  test::DataFolder dir;
  AppConfig c = default_config();
  c.server = "127.0.0.1";
  test::ClosedPort closed_public, closed_lan;
  c.remote_port = closed_public;
  c.token = "t";
  AppState state(c, dir / "config.json");
  Recorder events;
  StartedClients clients;
  SupervisorDeps deps = system_supervisor_deps();
  deps.find_lan_port = [] { return scan_launcher_logs(); };  // the log's word, unconfirmed
  with_lingering_clients(deps, clients);
  std::atomic<std::chrono::steady_clock::time_point> forgotten_at{};
  deps.forget_world = [real = deps.forget_world, &forgotten_at] {
    forgotten_at = std::chrono::steady_clock::now();
    real();
  };
  // The system's socket table (seconds under wine beside load: its owners are found by a walk
  // over every process's files): the closing line must not wait for it.
  std::atomic<int> socket_table_asked{0};
  deps.port_held_by_another = [real = deps.port_held_by_another, &socket_table_asked](uint16_t port) {
    ++socket_table_asked;
    return real(port);
  };
  const std::filesystem::path log = dir / ".minecraft" / "logs" / "latest.log";
  std::filesystem::create_directories(log.parent_path());
  switch_hosting_on(state);
  SupervisorThread loop(state, events, deps);
  auto message_is = [](std::string m) { return [m](const json& s) { return s["message"] == m; }; };
  // Each pass's pause begins as it publishes: the next pass without the watch would come at
  // the end of that pause, which is what the news must beat (whatever the machine's load).
  ASSERT_TRUE(events.wait_for(message_is("等待你打开「对局域网开放」…"), 5s));
  auto pause_ends = std::chrono::steady_clock::now() + 2s;
  std::this_thread::sleep_for(100ms);  // inside the waiting pass's pause; the watch is set by now
  events.take();

  const std::string port = std::to_string(static_cast<uint16_t>(closed_lan));
  auto written = std::chrono::steady_clock::now();
  test::write_text(log, "[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " + port + "\n");
  ASSERT_TRUE(events.wait_for(message_is("隧道启动中，本地端口 " + port), 10s));
  EXPECT_TRUE(clients.asked_at.load() > written && clients.asked_at.load() < pause_ends)
      << "the pass that starts the client comes before the 2 s pause has ended: it came "
      << ms_between(written, clients.asked_at) << " ms after the line";
  ASSERT_TRUE(events.wait_for(message_is("运行中 · 本地端口 " + port), 10s));
  pause_ends = std::chrono::steady_clock::now() + 2s;
  std::this_thread::sleep_for(100ms);  // inside the running pass's pause
  events.take();

  const int client = clients.last_pid;
  written = std::chrono::steady_clock::now();
  const int asked_before = socket_table_asked;
  std::ofstream(log, std::ios::binary | std::ios::app) << "[12:05:40] [Server thread/INFO]: Stopping server\n";
  auto closed = events.wait_for([](const json& s) { return !s["frpc_running"].get<bool>(); }, 10s);
  ASSERT_TRUE(closed) << events.recent();
  EXPECT_TRUE(forgotten_at.load() > written && forgotten_at.load() < pause_ends)
      << "the closing line's own pass, before the 2 s pause has ended, stops the client: it came "
      << ms_between(written, forgotten_at) << " ms after the line";
  EXPECT_EQ(socket_table_asked.load(), asked_before) << "the closing line stopped the client without the socket table";
  EXPECT_EQ((*closed)["message"], "世界已关闭，隧道已暂停，等待你重新「对局域网开放」…");
  EXPECT_FALSE((*closed)["tunnel_up"].get<bool>());
  EXPECT_TRUE((*closed)["local_port"].is_null()) << "nothing forwards the closed world's port";
  EXPECT_TRUE(test::wait_until([&] { return process_gone(client); }, 5s));
  switch_hosting_off(state);
  loop.stop();
}

}  // namespace
}  // namespace qm
