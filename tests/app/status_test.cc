// The status: whether a friend can join through the public address, with the real frps and frpc
// between them and the world.
#include "app/status.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/frp_support.h"
#include "tests/support/operator_world.h"
#include "app/state.h"
#include "mc-core/tunnel.h"
#include "tests/support/net_support.h"
#include "mc-core/platform/net.h"
#include "tests/support/status_support.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Answerer;
using test::status_packet;
using test::vanilla_status_json;
using test::world_is;

// The reply is dereferenced unchecked, so `json` must be a status that parse_status_reply accepts.
GameStatus status_of(const std::string& json) { return *parse_status_reply(status_packet(json)); }

// Polls `done` every 50 ms; false once `ms` have passed without it.
template <class F>
bool eventually(F done, int ms) {
  auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::milliseconds(ms));
  for (;;) {
    // `done` is asked before the clock is looked at, so it runs at least once even for an `ms` of
    // 0, and a slow call that ends in success counts although the deadline passed meanwhile.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Each refusal below changes one thing against the two probes that succeed: who answers at the
// port, the host name, or the local world. A failure therefore points at the check that let it
// through.
TEST(ProbeTunnel, OnlyTheSameWorldAnswersCount) {
  test::ClosedPort closed;
  const std::string ours = vanilla_status_json("Steve's World");
  Answerer world(status_packet(ours)), other_world(status_packet(vanilla_status_json("Alex's World"))),
      banner("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"), garbage(std::string(64, '\x3D'));
  EXPECT_TRUE(probe_tunnel("127.0.0.1", world.port(), world_is(ours)));
  EXPECT_TRUE(probe_tunnel("localhost", world.port(), world_is(ours)));
  EXPECT_FALSE(probe_tunnel("127.0.0.1", other_world.port(), world_is(ours)));
  EXPECT_FALSE(probe_tunnel("127.0.0.1", banner.port(), world_is(ours)));
  EXPECT_FALSE(probe_tunnel("127.0.0.1", garbage.port(), world_is(ours)));
  EXPECT_FALSE(probe_tunnel("127.0.0.1", closed, world_is(ours)));
  // The .invalid domain is reserved and never resolves, so this covers a failed name lookup; the
  // empty host after it covers an address that was never filled in.
  EXPECT_FALSE(probe_tunnel("no-such-host.invalid", world.port(), world_is(ours)));
  EXPECT_FALSE(probe_tunnel("", world.port(), world_is(ours)));
  EXPECT_FALSE(probe_tunnel("127.0.0.1", world.port(), [] { return std::optional<GameStatus>(); }))
      << "no world on the LAN port: nothing to join";

  // The local world is asked only once the public address has answered a status request.
  int asked = 0;
  // Stands in for the question to the local world and counts how often the probe puts it.
  auto counted = [&] {
    ++asked;
    return std::optional<GameStatus>(status_of(ours));
  };
  // One port refuses the connection and the other answers with something that is no status, so
  // neither probe gets as far as a comparison and the count must stay 0.
  EXPECT_FALSE(probe_tunnel("127.0.0.1", closed, counted));
  EXPECT_FALSE(probe_tunnel("127.0.0.1", banner.port(), counted));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(probe_tunnel("127.0.0.1", world.port(), counted));
  EXPECT_EQ(asked, 1);
}

TEST(ProbeTunnel, AnAddressThatNeverAnswersIsGivenUpInBoundedTime) {
  // A listener whose accept queue is full drops new connection requests unanswered.
  test::Listener full("127.0.0.1", 0);
  // This connection is never accepted, and so it is what fills the queue. It must come before the
  // loop, or the probe itself would take the free place and wait for a reply instead of a
  // connection.
  auto filler = platform::tcp_connect(platform::loopback_v4(full.port()), 1s);
  ASSERT_TRUE(filler.ok()) << filler.error().message;
  // A service that takes the connection and never says a word.
  test::Listener silent;
  // The local world would match, so a false result can only come from the public side.
  const WorldStatus world = world_is(vanilla_status_json());
  for (uint16_t port : {full.port(), silent.port()}) {
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_tunnel("127.0.0.1", port, world));
    auto took = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that a time-out really ran, rather than a quick refusal. Each port
    // uses up one stage: the full one the connecting, the silent one the reply, so about 1.5 s is
    // expected. The upper bound leaves room for both stages, 3 s, and half a second more.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, test::scaled(3500ms)) << "1.5 s to connect, 1.5 s for the reply";
  }
}

// Hands the running child over to the caller, which must store it in the state or end it. The
// failure check is an EXPECT because gtest's ASSERT macros need a function that returns void.
platform::ChildProcess start(const std::filesystem::path& program, std::vector<std::string> args) {
  Result<platform::ChildProcess> child = platform::start_process({program, std::move(args), std::nullopt, true});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  return std::move(child.value());
}

// One state is taken through four situations: no client, a client with matching worlds, a LAN port
// that shows another world, and no LAN port. The connection counts prove which questions were
// really asked.
TEST(ComputeStatus, OnlineOnlyWhenThePublicAddressAnswersAsTheWorldOnTheLanPort) {
  const std::string ours = vanilla_status_json("Steve's World");
  Answerer world(status_packet(ours)), public_port(status_packet(ours)),
      elsewhere(status_packet(vanilla_status_json("Alex's World")));
  AppState state(default_config(), "/nonexistent/config.json");
  AppConfig c = default_config();
  c.server = "127.0.0.1";
  c.remote_port = public_port.port();
  replace_config(state, c);
  // The port is put into the hosting record by hand, since no supervisor pass runs here to find
  // it.
  with_hosting(state, [&](Hosting& h) { h.port = world.port(); });
  RunStatus s = compute_status(state, "");
  EXPECT_FALSE(s.frpc_running);
  EXPECT_FALSE(s.tunnel_up);
  EXPECT_EQ(s.rtt_ms, std::nullopt);
  EXPECT_EQ(public_port.connections() + world.connections(), 0) << "computing a status without a client connected";

  // A process that merely stays alive is enough for the client: public_port already plays the far
  // end of the tunnel, so nothing has to be forwarded.
  store_client(state, start(test::lingering_program().program, test::lingering_program().args));
  state.enabled = true;
  s = compute_status(state, "m");
  EXPECT_TRUE(s.frpc_running);
  EXPECT_TRUE(s.tunnel_up);
  ASSERT_TRUE(s.rtt_ms.has_value());
  EXPECT_GE(*s.rtt_ms, 0);
  // The reply is given 1.5 s, so a round trip that was measured at all must lie below that.
  EXPECT_LT(*s.rtt_ms, 1500);
  EXPECT_EQ(public_port.connections(), 1);
  EXPECT_EQ(world.connections(), 1);
  // The text is compared whole, so the order of the keys and the nulls count too. The port and the
  // round trip differ from run to run and are spliced in. The caller's "m" lands in the outer
  // message only; the story has a message of its own.
  EXPECT_EQ(
      encode_status(s),
      R"({"enabled":true,"local_port":)" + std::to_string(world.port()) +
          R"(,"frpc_running":true,"tunnel_up":true,"message":"m","rtt_ms":)" + std::to_string(*s.rtt_ms) +
          R"(,"problem":null,"notice":null,"world":{"motd":"Steve's World","version":"1.21.1","online":1,"max":8,)"
          R"("players":["Steve"],"favicon":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ",)"
          R"("notes":["用 Minecraft Java 版 1.21.1，在「多人游戏」→「添加服务器」里填上面的地址",)"
          R"("服务器地址 127.0.0.1 是本机地址：只适合在这台电脑上试，互联网上的朋友用不了"]},"download":null,)"
          R"("story":{"light":"on","headline":"✅ 隧道在线，朋友能连了","detail":"",)"
          R"("message":"运行中 · 本地端口 )" +
          std::to_string(world.port()) + R"(","fault":false,"words":""}})");

  // Only the LAN side changes: it now shows Alex's World while the public address still answers
  // with Steve's. The answer did arrive, yet no round trip is given, because the figure belongs to
  // a tunnel that is up.
  with_hosting(state, [&](Hosting& h) { h.port = elsewhere.port(); });
  s = compute_status(state, "");
  EXPECT_FALSE(s.tunnel_up) << "the public port shows another world than the LAN port";
  EXPECT_EQ(s.rtt_ms, std::nullopt);
  with_hosting(state, [&](Hosting& h) { h.port = std::nullopt; });
  EXPECT_FALSE(compute_status(state, "").tunnel_up) << "no LAN port, no world to compare with";
  stop_client(state);
}

TEST(ComputeStatus, DescribesTheClientThatRunsNotTheSettingsSavedSince) {
  const std::string ours = vanilla_status_json("Steve's World");
  Answerer world(status_packet(ours)), started_with(status_packet(ours));
  AppConfig c = default_config();
  c.server = "127.0.0.1";
  test::ClosedPort closed;
  // A probe that followed the saved settings would be refused here, so tunnel_up below can only
  // come from the port the client was started with.
  c.remote_port = closed;  // saved after the client started
  AppState state(c, "/nonexistent/config.json");
  // Hosting has to be on first, because store_client_if_enabled takes the client only then.
  switch_hosting_on(state);
  platform::ChildProcess client = start(test::lingering_program().program, test::lingering_program().args);
  // The braces hold what the client was started with: server, frps port, token and public port.
  // They differ from the saved settings in the public port, which is the point of the test.
  ASSERT_TRUE(store_client_if_enabled(state, client, world.port(), {"127.0.0.1", 7000, "t", started_with.port()}, 0));
  // The problem is planted by hand, as no log is read here; the status must carry it even though
  // the probe finds the tunnel up.
  with_hosting(state, [](Hosting& h) {
    h.problem = ClientProblem{ProblemKind::port_in_use, "[mc-java] start error: port already used"};
  });
  RunStatus s = compute_status(state, "");
  EXPECT_TRUE(s.tunnel_up) << "the probe goes to the port the running client was started with";
  EXPECT_EQ(started_with.connections(), 1);
  ASSERT_TRUE(s.problem.has_value());
  EXPECT_EQ(s.problem->kind, ProblemKind::port_in_use);
  switch_hosting_off(state);
}

// The forwarded world's own status goes with every status while a client runs, asked once
// whether or not the public address answered, and it is gone once the world is.
TEST(ComputeStatus, TheWorldOnTheLanPortIsAskedOnceWhileAClientRuns) {
  // The 2 is the number of players online, checked below in the world's JSON.
  const std::string ours = vanilla_status_json("Steve's World", 2);
  // Held by pointer so that the test can close the world halfway through.
  auto world = std::make_unique<Answerer>(status_packet(ours));
  Answerer other_world(status_packet(vanilla_status_json("Alex's World")));
  AppState state(default_config(), "/nonexistent/config.json");
  AppConfig c = default_config();
  c.server = "127.0.0.1";
  test::ClosedPort closed;
  c.remote_port = closed;
  replace_config(state, c);
  with_hosting(state, [&](Hosting& h) { h.port = world->port(); });
  store_client(state, start(test::lingering_program().program, test::lingering_program().args));
  struct Case {
    const char* name;
    uint16_t public_port;
  };
  // The two cases take different paths: a closed port ends the probe before any comparison, while
  // another world's answer makes it ask the local world. The status must describe the local world
  // in both.
  for (const Case& k :
       {Case{"the public address is closed", closed}, Case{"another world answers there", other_world.port()}}) {
    c.remote_port = k.public_port;
    replace_config(state, c);
    // The world outlives both rounds and its count keeps growing, so each round measures the
    // difference.
    const int before = world->connections();
    RunStatus s = compute_status(state, "");
    EXPECT_FALSE(s.tunnel_up) << k.name;
    ASSERT_TRUE(s.world) << k.name;
    EXPECT_EQ(s.world->description, "Steve's World") << k.name;
    EXPECT_EQ(world_json(*s.world)["online"], 2) << k.name;
    // When another world answers, the local one is needed both for the comparison and for the
    // status shown to the player; a single question must serve both.
    EXPECT_EQ(world->connections() - before, 1) << k.name << ": the world is asked once";
  }
  // The client and the recorded LAN port stay as they were, so an empty world below proves that
  // the status asks afresh instead of repeating its last answer.
  world.reset();  // the world is closed
  RunStatus s = compute_status(state, "");
  EXPECT_FALSE(s.world);
  EXPECT_NE(encode_status(s).find(R"("world":null,"download":null,"story":)"), std::string::npos);
  stop_client(state);
}

// Our frpc forwarding the world's LAN port to the public port of a real frps on loopback, with
// the status computed as the page gets it.
class TunnelStatus : public ::testing::Test {
 protected:
  TunnelStatus() {
    // All four ports are reserved together, so they differ from one another and stay ours until
    // the fixture ends.
    held_ = test::held_ports(4);
    auto& ports = held_;
    frps_port_ = ports[0];
    public_port_ = ports[1];
    world_port_ = ports[2];
    other_port_ = ports[3];
    replace_config(state_, test::loopback_settings(frps_port_, "t", public_port_));
    test::install_real_frpc(client_exe_path());
  }
  // The body runs before the members are destroyed, so the client has ended before its data folder
  // and the reserved ports go.
  ~TunnelStatus() override { stop_client(state_); }

  // The order matters: frpc reads its settings file as it starts, so the file is written first.
  // The LAN port is recorded last, since the status needs it to know which world to compare with.
  void start_our_client() {
    ASSERT_TRUE(write_client_config(copy_config(state_), world_port_).ok());
    Result<platform::ChildProcess> client = start_client();
    ASSERT_TRUE(client.ok()) << client.error().message;
    store_client(state_, std::move(*client));
    with_hosting(state_, [&](Hosting& h) { h.port = world_port_; });
  }
  // A real Minecraft world opened on the LAN port.
  std::unique_ptr<test::Helper> open_world() {
    // Returns as soon as the process is launched; callers wait for its "ready" line before they
    // rely on the port.
    return std::make_unique<test::Helper>(
        std::vector<std::string>{"node", test::node_dir() + "/mc-server.js", std::to_string(world_port_)},
        test::node_dir());
  }
  std::string our_log() { return test::read_text(client_log_path()); }
  // Every status of a few in a row: running, never online.
  void expect_never_online(const char* why) {
    // Several looks, so that a tunnel that flickers up for a moment is caught. The client must be
    // running each time: a dead client would make "not online" true for the wrong reason.
    for (int i = 0; i < 3; ++i) {
      RunStatus s = compute_status(state_, "");
      EXPECT_TRUE(s.frpc_running) << why;
      EXPECT_FALSE(s.tunnel_up) << why;
      EXPECT_EQ(s.rtt_ms, std::nullopt) << why;
    }
  }

  test::DataFolder dir_;
  std::vector<test::HeldPort> held_;  // the ports below, for frps, the world and the tunnel
  uint16_t frps_port_ = 0, public_port_ = 0, world_port_ = 0, other_port_ = 0;
  AppState state_{default_config(), "/nonexistent/config.json"};
};

// A single client lives through the whole test while first the world and then frps is taken from
// it, so each change of the status comes from the side that went away, not from a restart.
TEST_F(TunnelStatus, OnlineWhileTheWorldAndFrpsAreThereAndNeverOtherwise) {
  auto frps = std::make_unique<test::Frps>(dir_.path(), frps_port_, "t");
  ASSERT_TRUE(frps->ready());
  auto world = open_world();
  ASSERT_TRUE(world->wait_for("ready"));
  start_our_client();

  std::optional<RunStatus> up;
  ASSERT_TRUE(eventually(
      [&] {
        RunStatus s = compute_status(state_, "");
        // Keeps the very status that was up; computing another one for the checks below would
        // measure a different round trip.
        if (s.tunnel_up) up = s;
        return s.tunnel_up;
      },
      15000))
      << "the real world behind the tunnel never counted as online; frpc.log:\n"
      << our_log();
  ASSERT_TRUE(up->rtt_ms.has_value());
  RecordProperty("rtt_ms", std::to_string(*up->rtt_ms));
  EXPECT_GE(*up->rtt_ms, 0);
  EXPECT_LT(*up->rtt_ms, test::scaled_ms(1500)) << "a round trip on loopback";
  // A check independent of the probe: a game client joins through the public port, which is what
  // the status promises the player.
  test::Helper friend_client({"node", test::node_dir() + "/mc-client.js", "127.0.0.1", std::to_string(public_port_)},
                             test::node_dir());
  EXPECT_TRUE(friend_client.wait_for("world", 25000)) << "online, so a friend joins";

  // The world closed behind the running tunnel: frps still takes the connection.
  world.reset();
  // A plain connection still succeeds although nobody could play, which is why the status must
  // wait for the world's reply and not stop at the connect.
  ASSERT_TRUE(platform::tcp_connect(platform::loopback_v4(public_port_), 1s).ok());
  expect_never_online("the world is closed");

  // Opened again on the same port: online again.
  world = open_world();
  ASSERT_TRUE(world->wait_for("ready"));
  EXPECT_TRUE(eventually([&] { return compute_status(state_, "").tunnel_up; }, 15000));

  // frps goes away; frpc keeps running and tries to log in again.
  frps.reset();
  // The client's process outlives its server, so a status that judged by the process alone would
  // still say online.
  expect_never_online("frps is down");
}

// Somebody else's proxy takes the public port first, and our frpc is then refused it. Something
// does answer at the public address in both rounds, once with a banner and once as a real
// Minecraft server, but it is not our world.
TEST_F(TunnelStatus, APublicPortHeldByAnotherClientsProxyIsNeverOnline) {
  struct Other {
    const char* name;
    std::vector<std::string> options;  // of mc-server.js
    bool is_game;
  };
  const std::vector<Other> others = {
      {"a banner service", {"--banner=" + std::to_string(other_port_)}, false},
      {"another Minecraft server", {"--motd=Someone else's world"}, true},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    // Made anew for each round, so no proxy from the round before still holds the public port.
    test::Frps frps(dir_.path(), frps_port_, "t");
    ASSERT_TRUE(frps.ready());
    // The other service: mc-server.js on a port nobody uses, with the banner on other_port_ or
    // the Minecraft server itself there.
    test::HeldPort unused;
    std::vector<uint16_t> game_ports = {o.is_game ? other_port_ : unused.port()};
    test::Helper other = test::start_minecraft_server_with(o.options, game_ports);
    ASSERT_TRUE(other.wait_for("ready"));
    const auto other_toml = dir_ / "other-frpc.toml";
    // A log left from the first round already contains "start proxy success", and the wait below
    // would end before the second client had its port.
    std::filesystem::remove(dir_ / "other-frpc.log");
    // The proxy has a name of its own, so the clash with ours is over the port and not over the
    // name.
    test::write_text(other_toml,
                     "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(frps_port_) +
                         "\nauth.token = \"t\"\nlog.to = " + toml_quoted(test::host_path(dir_ / "other-frpc.log")) +
                         "\n\n[[proxies]]\nname = \"someone-else\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\n"
                         "localPort = " +
                         std::to_string(other_port_) + "\nremotePort = " + std::to_string(public_port_) + "\n");
    test::Helper other_client({test::tools_dir() + "/frpc", "-c", test::host_path(other_toml)});
    // The other proxy must hold the port before our client starts; otherwise ours could win it and
    // the test would prove nothing.
    ASSERT_TRUE(eventually(
        [&] { return test::read_text(dir_ / "other-frpc.log").find("start proxy success") != std::string::npos; },
        10000));
    if (o.is_game) {
      // Shows that a valid status really comes through the public port in this round, so only the
      // comparison of worlds can keep ours from counting as online. The banner service has no
      // status to ask for.
      auto through = query_game_status(platform::loopback_v4(public_port_), "127.0.0.1", public_port_, 1500ms);
      ASSERT_TRUE(through) << "the other server answers on the public port";
      EXPECT_EQ(through->status.description, "Someone else's world");
    }

    // Our own world is open and ready, so its absence cannot be what keeps the status down.
    test::Helper world = test::start_minecraft_server({world_port_});
    ASSERT_TRUE(world.wait_for("ready"));
    // As with the other client's log: an old "start error" would end the wait below too early.
    std::filesystem::remove(client_log_path());
    start_our_client();
    // After this refusal frpc keeps running, which is what expect_never_online requires of it.
    ASSERT_TRUE(eventually([&] { return our_log().find("start error") != std::string::npos; }, 10000)) << our_log();
    expect_never_online(o.name);
    stop_client(state_);
  }
}

// A status with nothing set still writes each key, with null, false or empty text for what is
// absent, so the page finds the same shape whatever the state.
TEST(EncodeStatus, TheRoundTripFollowsTheMessageAndIsNullWhileDown) {
  RunStatus s;
  EXPECT_EQ(
      encode_status(s),
      R"({"enabled":false,"local_port":null,"frpc_running":false,"tunnel_up":false,"message":"","rtt_ms":null,"problem":null,"notice":null,"world":null,"download":null,)"
      R"("story":{"light":"","headline":"","detail":"","message":"","fault":false,"words":""}})");
  s.frpc_running = s.tunnel_up = true;
  s.rtt_ms = 35;
  EXPECT_NE(encode_status(s).find(R"("tunnel_up":true,"message":"","rtt_ms":35,)"), std::string::npos);
}

TEST(EncodeStatus, TheDownloadsFiguresComeBeforeTheStory) {
  RunStatus s;
  s.download = platform::TransferProgress{5'000'000, 12'000'000};
  EXPECT_NE(encode_status(s).find(R"("world":null,"download":{"done":5000000,"total":12000000},"story":)"),
            std::string::npos);
  // A download whose size is not known keeps its "total" key with null, so the page can tell an
  // unknown size from a size of 0.
  s.download = platform::TransferProgress{5'000'000, std::nullopt};
  EXPECT_NE(encode_status(s).find(R"("download":{"done":5000000,"total":null},"story":)"), std::string::npos);
}

}  // namespace
}  // namespace qm
