// The supervisor's passes with a clock that does not sleep and a world the test controls; the
// clients it starts are real child processes.
#include "supervisor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "net_support.h"
#include "test_support.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::ordered_json;

// Drives run_supervisor_pass one pass at a time and checks what it published, how long it slept
// and which outside steps it took. A test sets the switch through dispatch_command and the outside
// world through the fixture's fields, calls pass(), then compares the returned status events with
// the recorded calls. The lambdas from deps() read those fields when they are called, so a hook
// can change the state in the middle of a pass. Events and sleeps cover the latest pass, while
// provisioned URLs, written ports, starts and reports add up over the whole test.
class Recorder : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(event, "status");
    events_.push_back(json::parse(payload));
  }
  std::vector<json> take() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so the next take() gives only what was emitted since this one.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<json> events_;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but has
// not been waited for still exists, so true for a child also means it was reaped.
bool process_gone(int pid) { return kill(pid, 0) != 0; }

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : state_(config(), "/nonexistent/config.json") {}
  // A client still held by the state is a real sleep process that would otherwise outlive the test
  // by up to a minute.
  ~Supervisor() override { stop_client(state_); }

  static AppConfig config() {
    AppConfig c = default_config();
    c.server = "127.0.0.1";
    c.remote_port = test::closed_port();  // the tunnel probe answers at once: down
    c.token = "t";
    c.frpc_url = "http://127.0.0.1:1/frp.tar.gz";
    return c;
  }

  // Built anew for every pass, but the lambdas capture the fixture, so counters and settings carry
  // over from one pass to the next.
  SupervisorDeps deps() {
    return SupervisorDeps{
        [this](milliseconds d) {
          sleeps_.push_back(d.count());
          // Runs inside the pass, after the duration is recorded, so a test can act at the moment
          // the supervisor would be waiting.
          if (on_sleep_) on_sleep_(d);
        },
        [this] { return lan_port_; },
        [this](const std::string& url, const ProgressFn& progress) -> Result<Ok> {
          provisioned_.push_back(url);
          if (on_provision_) on_provision_(progress);
          return provision_error_ ? Result<Ok>(Error{*provision_error_}) : Result<Ok>(Ok{});
        },
        [this](const AppConfig& c, uint16_t port) -> Result<std::filesystem::path> {
          written_.push_back(port);
          EXPECT_EQ(c, copy_config(state_));
          return std::filesystem::path("/nonexistent/frpc.toml");
        },
        [this]() -> Result<platform::ChildProcess> {
          // Counts attempts, including those that start_fails_ turns into errors.
          ++starts_;
          if (on_start_) on_start_();
          if (start_fails_) return Error{"No such file or directory", 2};
          auto child = platform::start_process({"/bin/sleep", {"60"}, std::nullopt, true});
          // The child itself is handed to the caller, so its pid is noted here for later checks on
          // whether it is gone.
          if (child) last_started_pid_ = child->id();
          return child;
        },
        [this](const AppConfig&, uint16_t port) { reports_.push_back({state_.pass_count.load() - 1, port}); },
    };
  }

  // Runs one pass and gives the events it published.
  std::vector<json> pass() {
    sleeps_.clear();
    run_supervisor_pass(state_, events_, deps());
    return events_.take();
  }
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  void switch_on() { ASSERT_TRUE(dispatch_command(state_, "set_enabled", nlohmann::json{{"on", true}}).ok()); }
  void switch_off() { ASSERT_TRUE(dispatch_command(state_, "set_enabled", nlohmann::json{{"on", false}}).ok()); }

  AppState state_;
  Recorder events_;
  std::optional<uint16_t> lan_port_;
  std::optional<std::string> provision_error_;
  bool start_fails_ = false;
  std::function<void()> on_start_;
  std::function<void(const ProgressFn&)> on_provision_;
  std::function<void(milliseconds)> on_sleep_;
  std::vector<long> sleeps_;
  std::vector<std::string> provisioned_;
  std::vector<uint16_t> written_;
  int starts_ = 0;
  int last_started_pid_ = -1;
  std::vector<std::pair<uint32_t, uint16_t>> reports_;  // pass number, port
};

TEST_F(Supervisor, OffPassesSayStoppedEveryTwoSeconds) {
  for (int i = 0; i < 3; ++i) {
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    // Compares the whole text, so the order of the keys and the explicit nulls are checked along
    // with the values.
    EXPECT_EQ(events[0].dump(),
              R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"已停止","rtt_ms":null,"notice":null,"world":null,"download":null})");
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
  EXPECT_TRUE(provisioned_.empty());
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(starts_, 0);
}

TEST_F(Supervisor, StartThenRunning) {
  switch_on();
  // Puts a live client in place before any port is known, so that the start has something to
  // replace.
  store_client(state_, std::move(platform::start_process({"/bin/sleep", {"60"}, std::nullopt, true}).value()));
  int previous = state_.client->id();
  lan_port_ = 25570;
  auto events = pass();
  EXPECT_EQ(provisioned_, std::vector<std::string>{config().frpc_url});
  EXPECT_EQ(written_, std::vector<uint16_t>{25570});
  EXPECT_TRUE(process_gone(previous)) << "the previous client is stopped before the start";
  EXPECT_EQ(starts_, 1);
  // 1500 ms is the wait after the start, and 2000 ms ends the same pass.
  EXPECT_EQ(sleeps_, (std::vector<long>{1500, 2000}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_EQ(events[0]["local_port"], 25570);
  EXPECT_EQ(events[0]["frpc_running"], true);
  EXPECT_EQ(reports_.size(), 1u);

  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25570");
  EXPECT_EQ(sleeps_, std::vector<long>{5000});
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(reports_.size(), 1u) << "pass 1 is no multiple of 8";
}

TEST_F(Supervisor, FailuresPauseAndChangeNothingElse) {
  switch_on();
  lan_port_ = 25570;
  provision_error_ = "下载失败: Could not connect to server";
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "下载 frpc 失败：下载失败: Could not connect to server");
  EXPECT_EQ(sleeps_, std::vector<long>{3000});
  EXPECT_TRUE(written_.empty()) << "no frpc.toml";
  EXPECT_EQ(starts_, 0);

  provision_error_.reset();
  // Differs from the 25570 on offer, so a failed start that stored its port would show in the
  // check below.
  set_last_port(state_, 25569);
  start_fails_ = true;
  events = pass();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "启动 frpc 失败：No such file or directory");
  EXPECT_EQ(sleeps_, std::vector<long>{2000});
  EXPECT_EQ(read_last_port(state_), 25569) << "last_port keeps its value";
  EXPECT_FALSE(state_.client.has_value());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Supervisor, ADeadClientOrAnotherPortRestarts) {
  switch_on();
  lan_port_ = 25570;
  pass();
  // The signal takes effect a little later, so the loop waits until the state sees the client as
  // dead; a pass run too early could still find it running and not restart it.
  kill(last_started_pid_, SIGKILL);
  while (client_is_running(state_)) usleep(1000);
  auto events = pass();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(events[0]["message"], "隧道启动中，本地端口 25570");
  EXPECT_EQ(reports_.size(), 2u);

  // The next start overwrites last_started_pid_, so the old pid is saved first.
  int old = last_started_pid_;
  lan_port_ = 25571;
  events = pass();
  EXPECT_EQ(starts_, 3);
  // One entry per start: the first, the restart after the kill on the same port, and the move to
  // 25571.
  EXPECT_EQ(written_, (std::vector<uint16_t>{25570, 25570, 25571}));
  EXPECT_TRUE(process_gone(old));
  EXPECT_EQ(read_last_port(state_), 25571);

  lan_port_.reset();  // the game is gone: the client keeps running
  events = pass();
  EXPECT_EQ(events[0]["message"], "等待你打开「对局域网开放」…");
  EXPECT_EQ(events[0]["local_port"], 25571);
  EXPECT_TRUE(client_is_running(state_));
  // The same port comes back while the client is still alive, so the pass goes straight to running
  // and starts_ stays at 3.
  lan_port_ = 25571;
  events = pass();
  EXPECT_EQ(events[0]["message"], "运行中 · 本地端口 25571");
  EXPECT_EQ(starts_, 3);
}

TEST_F(Supervisor, SwitchedOffDuringTheStart) {
  switch_on();
  lan_port_ = 25570;
  // The hook fires just before the process is created, so the start itself succeeds and the pass
  // has to notice the switch afterwards.
  on_start_ = [this] { state_.enabled.store(false); };
  auto events = pass();
  EXPECT_TRUE(events.empty()) << "nothing is published";
  EXPECT_EQ(sleeps_, std::vector<long>{2000});
  EXPECT_TRUE(process_gone(last_started_pid_)) << "the new process is ended";
  EXPECT_FALSE(state_.client.has_value());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Supervisor, SwitchedOffDuringTheWaitAfterTheStart) {
  switch_on();
  lan_port_ = 25570;
  on_sleep_ = [this](milliseconds d) {
    // Picks out the wait after the start by its length; the 2000 ms sleep at the end of the pass
    // must not trigger it.
    if (d == milliseconds(1500)) switch_off();
  };
  auto events = pass();
  ASSERT_EQ(events.size(), 1u);
  // The message still comes from the start, while the switch, port and client fields already show
  // the state after switching off.
  EXPECT_EQ(events[0].dump(),
            R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"隧道启动中，本地端口 25570","rtt_ms":null,"notice":null,"world":null,"download":null})");
  EXPECT_EQ(reports_.size(), 1u) << "the report is still sent";
  EXPECT_TRUE(process_gone(last_started_pid_));
  on_sleep_ = nullptr;
  events = pass();
  EXPECT_EQ(events[0]["message"], "已停止");
}

TEST_F(Supervisor, PeriodicReportsFallOnPassNumbersThatAreMultiplesOfEight) {
  switch_on();
  lan_port_ = 25570;
  // 12 is no multiple of 8, so its report can only come from the start. Of the running passes 13
  // to 24, just 16 and 24 divide by 8, which gives 12, 16, 24.
  state_.pass_count.store(12);
  pass();  // pass 12: a Start pass, which reports
  for (int i = 0; i < 12; ++i) pass();  // passes 13 to 24: Running
  std::vector<uint32_t> reported;
  for (auto& [number, port] : reports_) reported.push_back(number);
  EXPECT_EQ(reported, (std::vector<uint32_t>{12, 16, 24}));
}

}  // namespace
}  // namespace qm
