// The check-up against the real thing: the real frps and frpc, a real Minecraft world found
// through its launcher log, and real sockets for each way a hop can fail.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "mc-core/checkup.h"
#include "app/commands.h"
#include "tests/support/net_support.h"
#include "tests/support/operator_world.h"
#include "app/state.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kToken = "checkup-secret-token";

// The events a command sends while it runs: first a pending row of every hop, with its title,
// then the rows as they are checked.
class EventLog : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard hold(lock_);
    if (event != "checkup") return;
    json row = json::parse(payload);
    if (row["mark"] != "pending") {
      rows_.push_back(std::move(row));
      return;
    }
    EXPECT_TRUE(rows_.empty()) << "every pending row comes before the first checked one";
    EXPECT_EQ(row["sign"], "…");
    EXPECT_EQ(row["title"], hop_title(kHops[pending_.size()])) << "in the hops' order";
    pending_.push_back(std::move(row));
  }
  size_t pending() {
    std::lock_guard hold(lock_);
    return pending_.size();
  }
  json rows() {
    std::lock_guard hold(lock_);
    json out = json::array();
    for (auto& r : rows_) out.push_back(r);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<json> rows_, pending_;
};

const std::vector<std::string> kHopKeys = {"local_world", "server_address", "frps_port",
                                           "login",       "public_port",    "friend_side"};

// The hops before `failing` passed, `failing` failed with `sentence` in its result, and every
// later hop that needs it says so instead of running.
void expect_fails_at(const json& rows, const std::string& failing, const std::string& sentence) {
  ASSERT_EQ(rows.size(), kHopKeys.size()) << rows.dump(1);
  bool before = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    EXPECT_EQ(r["hop"], kHopKeys[i]);
    if (kHopKeys[i] == failing) {
      before = false;
      EXPECT_EQ(r["mark"], "fail") << r.dump();
      EXPECT_NE(r["result"].get<std::string>().find(sentence), std::string::npos) << r.dump();
      EXPECT_NE(r["advice"], "") << "a failure says what to do";
    } else if (before) {
      EXPECT_EQ(r["mark"], "ok") << r.dump();
    }
  }
  EXPECT_FALSE(before) << "no hop failed: " << rows.dump(1);
}

class Checkup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ready()) << world_.why();
    ASSERT_TRUE(other_world_.wait_for("ready"));
    name_port_in_log(world_.game_port);
    test::install_real_frpc(client_exe_path());
  }
  void TearDown() override {
    if (state_) stop_client(*state_);
  }

  void name_port_in_log(uint16_t port) {
    test::write_text(
        world_.launcher_log(),
        "[12:03:17] [Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(port) + "\n");
  }

  AppState& fresh_state(const AppConfig& config) {
    if (state_) {
      stop_client(*state_);
      // frps lets the proxy go only once it sees the ended client's connection close (under
      // wine a moment after the process ended): until then the next client's proxy of the same
      // name would be refused as one that already exists.
      EXPECT_TRUE(test::wait_until(
          [&] { return !platform::tcp_connect(platform::loopback_v4(world_.public_port.port()), 200ms).ok(); }, 10s))
          << "frps still forwards the players' port of the ended client";
    }
    state_ = std::make_unique<AppState>(config, world_.settings_file());
    return *state_;
  }

  // Hosting on, with the real frpc forwarding `lan_port` stored as the supervisor stores it, and
  // its log read until frps opened the players' port.
  void host(AppState& state, uint16_t lan_port) {
    const AppConfig config = copy_config(state);
    switch_hosting_on(state);
    ASSERT_TRUE(write_client_config(config, lan_port).ok());
    uint64_t offset = client_log_end(client_log_path());
    Result<platform::ChildProcess> client = start_client();
    ASSERT_TRUE(client.ok()) << client.error().message;
    ASSERT_TRUE(store_client_if_enabled(state, *client, lan_port, tunnel_settings_of(config), offset));
    ASSERT_TRUE(test::wait_until(
        [&] {
          LogCursor cursor = client_log_cursor(state);
          uint64_t at = cursor.offset;
          std::string text = read_new_log_lines(client_log_path(), at);
          (void)file_client_verdict(state, cursor, at, classify_client_log(text));
          return view_hosting(state).proxy_started;
        },
        10s, 50ms))
        << test::read_text(client_log_path());
  }

  // The answer with the rows as the page gets them: each once, as its event, numbered by its
  // place; the answer tells how many and where the road broke, and repeats no row.
  json checkup(AppState& state, EventLog& events) {
    Result<json> answer = dispatch_command(state, "checkup", json::object(), &events);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    if (!answer.ok()) return json();
    const json rows = events.rows();
    EXPECT_EQ((*answer)["count"], rows.size());
    json stuck = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["n"], i + 1) << rows[i].dump();
      if (rows[i]["mark"] == "fail" && stuck.is_null()) stuck = rows[i]["title"];
    }
    EXPECT_EQ((*answer)["stuck"], stuck);
    EXPECT_EQ(answer->size(), 3u) << "no row again in the answer: " << answer->dump();
    json out = *answer;
    out["rows"] = rows;
    return out;
  }

  test::DataFolder dir_;
  const test::HeldPort banner_port_, other_world_port_;
  test::OperatorWorld world_{
      dir_.path(),
      {.token = kToken, .release = std::nullopt, .game_options = {"--banner=" + std::to_string(banner_port_.port())}}};
  test::Helper other_world_ = test::start_minecraft_server_with({"--motd=someone else's world"}, {other_world_port_});
  std::unique_ptr<AppState> state_;
};

// Each way the road can break, with hosting off (a trial frpc) or on (the stored client), gives
// the hop it breaks at and the sentence that says so, every hop before it green.
TEST_F(Checkup, EachBreakOfTheRoadIsNamedAtItsHop) {
  const test::ClosedPort closed_frps, closed_world;
  // A listener whose accept queue is full leaves new connections unanswered.
  test::Listener full("127.0.0.1", 0);
  auto filler = platform::tcp_connect(platform::loopback_v4(full.port()), 1s);
  ASSERT_TRUE(filler.ok());
  test::Listener silent;  // takes connections and never says a word
  const test::HeldPort strict_port, allowed_port;
  test::Frps strict(dir_.path() / "strict", strict_port, kToken,
                    "allowPorts = [{ single = " + std::to_string(allowed_port.port()) + " }]\n");
  ASSERT_TRUE(strict.ready()) << strict.why();
  const std::string players = std::to_string(world_.public_port.port());

  struct Case {
    const char* what;
    std::function<void(AppConfig&)> settings;
    // Sets the scene once the settings hold; what it returns lives for the case.
    std::function<std::shared_ptr<void>(AppState&)> arrange;
    std::string hop, sentence;
  };
  // Hosting, with the stored client forwarding another port than the world's.
  auto hosting_forwards = [&](uint16_t lan_port) {
    return [this, lan_port](AppState& s) {
      host(s, lan_port);
      return std::shared_ptr<void>();
    };
  };
  const std::vector<Case> cases = {
      {"frps is down", [&](AppConfig& c) { c.server_port = closed_frps; }, {}, "frps_port", "连接被拒绝"},
      {"frps's port never answers", [&](AppConfig& c) { c.server_port = full.port(); }, {}, "frps_port", "超时"},
      {"no route to the server", [](AppConfig& c) { c.server = "224.0.0.1"; }, {}, "frps_port", "网络不可达"},
      {"a name that resolves to loopback",
       [](AppConfig& c) { c.server = "localhost"; },
       {},
       "server_address",
       "「localhost」 解析到了本机地址 127.0.0.1"},
      {"a wrong token", [](AppConfig& c) { c.token = "not-the-token"; }, {}, "login", "frps 拒绝了 Token"},
      {"the players' port not allowed",
       [&](AppConfig& c) { c.server_port = strict_port; },
       {},
       "login",
       "frps 不允许使用玩家端口 " + players},
      {"the players' port taken by another client's proxy",
       {},
       [&](AppState&) {
         return std::shared_ptr<void>(
             test::someone_elses_proxy(dir_.path() / "someone-else", world_.frps_port, world_.public_port, kToken));
       },
       "login",
       "玩家端口 " + players + " 已被别的隧道占用"},
      {"the world closed",
       {},
       [&](AppState&) {
         name_port_in_log(closed_world);
         return std::shared_ptr<void>(nullptr, [&](void*) { name_port_in_log(world_.game_port); });
       },
       "local_world",
       "没有找到开放到局域网的世界"},
      {"another world behind the public port",
       {},
       hosting_forwards(other_world_port_),
       "public_port",
       "回应的是另一个世界：「someone else's world」"},
      {"another service's banner behind the public port",
       {},
       hosting_forwards(banner_port_),
       "public_port",
       "回应的不是 Minecraft 世界，而是别的服务：「SSH-2.0-OpenSSH_9.2p1 Debian-2」"},
      {"silence behind the public port", {}, hosting_forwards(silent.port()), "public_port", "没有任何回应"},
      {"nothing listening on the forwarded port",
       {},
       hosting_forwards(closed_world),
       "public_port",
       "连上后被立刻关闭"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppConfig config = world_.settings();
    if (c.settings) c.settings(config);
    AppState& state = fresh_state(config);
    std::shared_ptr<void> scene = c.arrange ? c.arrange(state) : nullptr;
    auto events = std::make_unique<EventLog>();
    json answer = checkup(state, *events);
    // What comes back through the public port travels frps and frpc first: on a loaded machine
    // it can come after the hop's wait, which the check-up then rightly calls silence. Such a
    // case asks again, twice at most; the silent world is silent every time.
    const std::string silence = "没有任何回应";
    auto heard_silence = [&] { return answer["rows"].dump().find(silence) != std::string::npos; };
    for (int again = 0; again < 2 && c.hop == "public_port" && c.sentence != silence && heard_silence(); ++again) {
      events = std::make_unique<EventLog>();
      answer = checkup(state, *events);
    }
    expect_fails_at(answer["rows"], c.hop, c.sentence);
    EXPECT_EQ(answer["report"].get<std::string>().find(config.token), std::string::npos);
    EXPECT_EQ(copy_config(state), config) << "the settings stay as they were";
  }
}

// What the login hop cannot ask gives a warning that says why, and the hops that need it wait.
TEST_F(Checkup, ALoginThatCannotBeAskedIsAWarningThatSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(AppState&)> arrange;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"no frpc downloaded yet", [](AppState&) { std::filesystem::remove(client_exe_path()); },
       "还没有下载 frpc，无法试连"},
      {"hosting on while no client runs yet", [](AppState& s) { switch_hosting_on(s); },
       "已经开服，但 frpc 还没有在运行（等待局域网端口…）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppState& state = fresh_state(world_.settings());
    c.arrange(state);
    EventLog events;
    const json rows = checkup(state, events)["rows"];
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["mark"], "ok") << rows[i].dump();
    EXPECT_EQ(rows[3]["mark"], "warn");
    EXPECT_EQ(rows[3]["result"], c.sentence);
    EXPECT_NE(rows[3]["advice"], "");
    EXPECT_EQ(rows[4]["result"], "没有检查：要先通过「登录」");
    EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "nothing was started";
    test::install_real_frpc(client_exe_path());
  }
}

// While hosting, the refusal that the hosting's client logged before it ended is the login's
// verdict: the check-up says what the program knows instead of asking to wait for a client.
TEST_F(Checkup, TheHostingClientsLoggedRefusalIsTheLoginsVerdict) {
  AppState& state = fresh_state(world_.settings());
  switch_hosting_on(state);
  with_hosting(state, [](Hosting& h) {
    h.problem = ClientProblem{ProblemKind::token_refused, "token in login doesn't match token from configuration"};
    h.proxy_failed = true;
  });
  EventLog events;
  const json rows = checkup(state, events)["rows"];
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3]["mark"], "fail");
  EXPECT_EQ(rows[3]["result"], "frps 拒绝了 Token（开服时 frpc 的日志）");
  EXPECT_EQ(rows[3]["advice"], "Token 不对：向服主要正确的 Token，填到设置里");
  EXPECT_EQ(events.pending(), 6u);
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "no trial was started";
}

// A server that takes the connection and never says a word: the trial waits its time-out and
// says frpc told nothing. Meanwhile a second check-up is refused, so two trials never meet.
TEST_F(Checkup, AnFrpsThatNeverAnswersTheLoginIsWaitedForOnceAndOnlyOnce) {
  test::Listener mute;
  AppConfig config = world_.settings();
  config.server_port = mute.port();
  AppState& state = fresh_state(config);
  EventLog events;
  json answer;
  std::thread first([&] { answer = checkup(state, events); });
  const bool at_login = test::wait_until([&] { return events.rows().size() >= 3; }, 10s);
  Result<json> second = dispatch_command(state, "checkup", json::object(), nullptr);
  first.join();
  ASSERT_TRUE(at_login);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "体检已经在进行中");
  const json& rows = answer["rows"];
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[2]["mark"], "ok");
  EXPECT_EQ(rows[3]["mark"], "warn");
  EXPECT_EQ(rows[3]["result"], "frpc 在 5000 ms 内没有说明登录结果（试连的 frpc，已结束）");
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "the trial client has ended";
}

// Without a launcher log the world is found through the listening socket of its Java process.
TEST_F(Checkup, TheWorldFoundThroughItsJavaProcessSaysSo) {
  if (test::under_wine()) GTEST_SKIP() << "wine's process tables list no host process";
  std::filesystem::remove(world_.launcher_log());
  const test::HeldPort java_world_port;
  test::Helper java_world = test::start_minecraft_server({java_world_port}, test::java_lookalike(dir_ / "bin"));
  ASSERT_TRUE(java_world.wait_for("ready"));
  AppState& state = fresh_state(world_.settings());
  EventLog events;
  const json rows = checkup(state, events)["rows"];
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0]["mark"], "ok") << rows[0].dump();
  EXPECT_NE(rows[0]["result"].get<std::string>().find("（来自 Java 进程的监听端口）"), std::string::npos)
      << rows[0].dump();
}

// Hosting off: the trial client logs in, then ends, and takes its proxy with it.
TEST_F(Checkup, WithHostingOffATrialClientLogsInAndLeavesNothingBehind) {
  AppState& state = fresh_state(world_.settings());
  EventLog events;
  json answer = checkup(state, events);
  const json& rows = answer["rows"];
  ASSERT_EQ(rows.size(), 6u) << rows.dump(1);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i]["mark"], "ok") << rows[i].dump();
  EXPECT_NE(rows[3]["result"].get<std::string>().find("试连的 frpc，已结束"), std::string::npos);
  EXPECT_EQ(rows[4]["mark"], "warn") << "nothing stands behind the public port while hosting is off";
  EXPECT_EQ(rows[5]["mark"], "warn");
  EXPECT_TRUE(test::processes_running(client_exe_path()).empty()) << "the trial client has ended";
  EXPECT_TRUE(
      test::wait_until([&] { return !platform::tcp_connect(platform::loopback_v4(world_.public_port), 1s).ok(); }, 5s))
      << "frps dropped the trial's proxy";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "checkup")) << "the trial's files are gone";
  EXPECT_FALSE(std::filesystem::exists(client_config_path())) << "frpc.toml is the stored client's alone";
  EXPECT_FALSE(std::filesystem::exists(world_.settings_file())) << "nothing was saved";
  EXPECT_FALSE(view_hosting(state).enabled);
}

// Hosting on: every hop green, the running client untouched, and a real friend joins through
// the address the check-up gives.
TEST_F(Checkup, AllGreenWhileHostingAndAFriendJoinsAtTheAddressItGives) {
  AppState& state = fresh_state(world_.settings());
  host(state, world_.game_port);
  const HostingView before = view_hosting(state);
  EventLog events;
  json answer = checkup(state, events);
  const json& rows = answer["rows"];
  ASSERT_EQ(rows.size(), 6u);
  for (const json& r : rows) EXPECT_EQ(r["mark"], "ok") << r.dump();
  EXPECT_NE(
      rows[0]["result"].get<std::string>().find("端口 " + std::to_string(world_.game_port.port()) + "（来自游戏日志）"),
      std::string::npos)
      << rows[0].dump();
  EXPECT_NE(rows[0]["result"].get<std::string>().find("版本 1.21.1"), std::string::npos);
  const std::string address = "127.0.0.1:" + std::to_string(world_.public_port.port());
  EXPECT_NE(rows[4]["result"].get<std::string>().find("回应的正是你的世界"), std::string::npos);
  // What the friend needs, and what this world and this address mean for friends: it checks no
  // accounts (asked with a login it never let in), and 127.0.0.1 is for trying here only.
  EXPECT_EQ(rows[5]["result"], "朋友在多人游戏里添加服务器 " + address +
                                   "，游戏版本要是 1.21.1。这个世界不验证正版账号：朋友用正版或离线启动器都能进来。"
                                   "服务器地址 127.0.0.1 是本机地址：只适合在这台电脑上试，互联网上的朋友用不了");
  const HostingView after = view_hosting(state);
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.serial, before.serial) << "the running tunnel was not touched";
  EXPECT_EQ(test::processes_running(client_exe_path()).size(), 1u) << "no trial beside the running client";
  EXPECT_TRUE(test::friend_joins(address));
  const std::string report = answer["report"];
  EXPECT_EQ(report.find(kToken), std::string::npos);
  EXPECT_NE(report.find("6. ✅ 朋友那边：朋友在多人游戏里添加服务器 " + address), std::string::npos) << report;
}

}  // namespace
}  // namespace qm
