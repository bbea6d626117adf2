// frpc.toml, the client's start, and the tunnel it makes, with the real frpc and frps.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/frp_support.h"
#include "tests/support/net_support.h"
#include "tests/support/operator_world.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/file.h"
#include "mc-core/platform/net.h"
#include "mc-core/platform/process.h"
#include "tests/support/test_support.h"
#include "mc-core/client_files.h"
#include "mc-core/tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ClientConfig, TheExactLines) {
  EXPECT_EQ(client_config_text(default_config(), 51234, "C:/Users/a/AppData/Roaming/quillmarsh-mc/frpc.log"),
            "serverAddr = \"frp.example.com\"\n"
            "serverPort = 7000\n"
            "auth.token = \"\"\n"
            "\n"
            "log.level = \"info\"\n"
            "log.to = \"C:/Users/a/AppData/Roaming/quillmarsh-mc/frpc.log\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"mc-java\"\n"
            "type = \"tcp\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 51234\n"
            "remotePort = 25565\n");
}

// The deployment names each player's tunnel; "{remote_port}" stands for the player's port.
TEST(ClientConfig, TheTunnelIsNamedAfterTheDeploymentsPattern) {
  struct Case {
    const char* pattern;
    uint16_t remote_port;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"mc-java", 30001, "mc-java"},
      {"mc-{remote_port}", 30001, "mc-30001"},
      {"{remote_port}", 1, "1"},
      {"p{remote_port}-{remote_port}.x", 65535, "p65535-65535.x"},
      {"mc-{remote}", 30001, "mc-{remote}"},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_name(c.pattern, c.remote_port), c.name) << c.pattern;
  EXPECT_EQ(proxy_name_pattern(), "mc-java") << "the default deployment";
  AppConfig config = default_config();
  config.remote_port = 30001;
  EXPECT_NE(client_config_text(config, 1, "log", "mc-{remote_port}").find("\nname = \"mc-30001\"\n"),
            std::string::npos);
}

TEST(ClientConfig, QuotedValuesReadBackExactlyAndTheRealClientAcceptsTheFile) {
  test::DataFolder dir;
  AppConfig c = default_config();
  c.server = "h\"o\\st";
  c.token = "to\"k\\en\nline2\ttab\x01\x7f end";
  c.server_port = 0;
  Result<std::filesystem::path> path = write_client_config(c, 25565);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir / "quillmarsh-mc" / "frpc.toml");
  std::string text = test::read_text(*path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("serverPort = 0\n"), std::string::npos);
  const std::string log = platform::path_to_utf8_forward_slashes(dir / "quillmarsh-mc" / "frpc.log");
  EXPECT_NE(text.find("log.to = \"" + log + "\"\n"), std::string::npos);
  if (std::optional<unsigned> mode = test::file_mode(*path)) {  // owner-only on Windows: OwnerOnlyFiles.*
    EXPECT_EQ(*mode & 0777, 0600u) << "the file holds the token";
  }

  // A TOML parser (Python's, on the host) reads the exact values back, as JSON.
  test::Helper toml(
      {"python3", "-c",
       "import json,tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
       "print(json.dumps([d['serverAddr'], d['auth']['token'], d['proxies'][0]['name'], d['log']['to']]))",
       test::host_path(*path)});
  ASSERT_TRUE(toml.wait_for("[", 10000));
  EXPECT_EQ(nlohmann::json::parse(toml.lines().back()), nlohmann::json({c.server, c.token, "mc-java", log}));
  EXPECT_EQ(toml.wait_exit(10000), 0);
  // And the real client of this build takes the file.
  platform::StartOptions verifying{test::client_program(), {"verify", "-c", platform::path_to_utf8(*path)}};
  auto verify = platform::start_process(verifying);
  ASSERT_TRUE(verify.ok()) << verify.error().message;
  EXPECT_EQ(verify->wait().value(), 0);
}

TEST(ClientConfig, TemplateTextIsWrittenSoThatFrpcRendersItBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a}}b", "a}}b"},
      {"{", "{"},
      {"{{", R"({{"{{"}})"},
      {"{{{", R"({{"{{"}}{)"},
      {"x{{y}}z{{", R"(x{{"{{"}}y}}z{{"{{"}})"},
      {R"({{"{{"}})", R"({{"{{"}}"{{"{{"}}"}})"},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(frp_template_literal(text), written) << text;

  // Values without "{{" are written as they always were; "{{" in a value is written escaped.
  AppConfig c = default_config();
  c.server = "a}}b";
  c.token = "{{ .Envs.HOME }}";
  EXPECT_EQ(client_config_text(c, 1, "/d{{/frpc.log"),
            "serverAddr = \"a}}b\"\n"
            "serverPort = 7000\n"
            "auth.token = \"{{\"{{\"}} .Envs.HOME }}\"\n"
            "\n"
            "log.level = \"info\"\n"
            "log.to = \"/d{{\"{{\"}}/frpc.log\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"mc-java\"\n"
            "type = \"tcp\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 1\n"
            "remotePort = 25565\n");
}

// Waits until `done` holds; false once `ms` (scaled) have passed.
bool wait_until(const std::function<bool()>& done, int ms = 15000) {
  return test::wait_until(done, std::chrono::milliseconds(ms));
}

// Each system's own words for what it will not run are in StartClient.AFileTheSystemWillNotRun…
// (POSIX); here on every system: a file that is no program is told apart and can be discarded.
TEST(StartClient, AFileThatIsNoProgramIsRefusedAndCanBeDiscarded) {
  test::DataFolder dir;
  test::write_text(client_exe_path(), "this is not a program\n");
  std::filesystem::permissions(client_exe_path(), std::filesystem::perms::owner_all);
  Result<platform::ChildProcess> child = start_client();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().code, std::errc::executable_format_error) << child.error().message;
  EXPECT_EQ(child.error().message, platform::os_error_text(child.error().code.value()));
  EXPECT_TRUE(client_start_refused(child.error()));
  EXPECT_TRUE(discard_client().ok());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(client_exe_path())));
}

TEST(StartClient, AMissingClientGivesTheSystemsError) {
  test::DataFolder dir;
  Result<platform::ChildProcess> child = start_client();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(child.error().message, platform::os_error_text(child.error().code.value())) << "the system's own words";
  EXPECT_FALSE(client_start_refused(child.error())) << "nothing to discard";
}

// Reads what a service says through the tunnel; empty when it cannot connect.
std::string read_through(uint16_t port) {
  auto stream = platform::tcp_connect(platform::loopback_v4(port), 1s);
  if (!stream) return "";
  stream->set_timeouts(1000ms);
  unsigned char buffer[64] = {};
  long n = stream->receive_once(buffer, sizeof buffer);
  return n > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)) : "";
}

// What the tunnel tests rely on when they hand frps and node a port they hold (HeldPort): a
// program on the host that sets SO_REUSEADDR, as Go's and Node's servers on Linux do, listens
// beside the holder and is reached there, also when the holder is a Windows socket under wine
// (wine gives the host's socket the option). A program that binds without it cannot take the
// port: Go's frpc.exe and the program's own page server (an exclusive bind) on Windows are such
// programs, so no test gives them a held port to listen on (frpc's admin port in the tests is a
// ClosedPort, where nothing may listen).
TEST(HeldPorts, AHostProgramThatSharesAddressesListensBesideTheHolderAndNoOtherCan) {
  const std::string listen_once =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "if sys.argv[2] == 'share': s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "try:\n"
      "    s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "    s.listen(4)\n"
      "except OSError as e:\n"
      "    print('refused', e.errno, flush=True)\n"
      "    sys.exit(0)\n"
      "print('listening', flush=True)\n"
      "c, _ = s.accept()\n"
      "c.sendall(b'held')\n"
      "c.close()\n"
      "sys.stdin.read()\n";
  test::HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  test::Helper exclusive({"/usr/bin/python3", "-c", listen_once, port, "exclusive"});
  EXPECT_TRUE(exclusive.wait_for("refused")) << "a bind without SO_REUSEADDR took the held port";
  test::Helper sharing({"/usr/bin/python3", "-c", listen_once, port, "share"});
  ASSERT_TRUE(sharing.wait_for("listening")) << "a program with SO_REUSEADDR could not listen on the held port";
  auto stream = platform::tcp_connect(platform::loopback_v4(held.port()), test::scaled(5s));
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(stream->set_timeouts(test::scaled(5s)));
  std::string got;
  unsigned char buffer[16];
  for (long n; (n = stream->receive_once(buffer, sizeof buffer)) > 0;) got.append(reinterpret_cast<char*>(buffer), n);
  EXPECT_EQ(got, "held") << "the connection reached the program on the held port";
}

class RealTunnel : public ::testing::Test {
 protected:
  AppConfig config(const std::string& token) { return test::loopback_settings(frps_port_, token, public_port_); }
  test::DataFolder dir_;
  test::HeldPort frps_hold_, public_hold_;  // for frps and its proxy, as long as the test runs
  uint16_t frps_port_ = frps_hold_.port(), public_port_ = public_hold_.port();
};

TEST_F(RealTunnel, TheLanServiceIsReachableThroughThePublicPort) {
  test::Frps frps(dir_.path(), frps_port_, "s3cret \"quoted\"");
  ASSERT_TRUE(frps.ready());
  test::Listener lan;
  std::thread greeter([&] {
    for (int i = 0; i < 50; ++i) {
      std::optional<platform::TcpStream> visitor = lan.accept_within(200ms);
      if (!visitor) continue;
      visitor->send_all("hello from the LAN world");
      return;
    }
  });
  test::install_real_frpc(client_exe_path());
  // The file of an earlier start is kept aside by the write, and goes once frpc has started.
  ASSERT_TRUE(write_client_config(config("an earlier token"), lan.port()).ok());
  ASSERT_TRUE(write_client_config(config("s3cret \"quoted\""), lan.port()).ok());
  EXPECT_NE(test::read_text(replaced_client_config_path()).find("an earlier token"), std::string::npos);
  Result<platform::ChildProcess> client = start_client();
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE(test::wait_until([] { return !platform::entry_exists(replaced_client_config_path()); }, 10s));
  std::string said;
  for (int i = 0; i < 100 && said.empty(); ++i) {
    said = read_through(public_port_);
    if (said.empty()) std::this_thread::sleep_for(100ms);
  }
  greeter.join();
  EXPECT_EQ(said, "hello from the LAN world");
  EXPECT_FALSE(client->try_wait()->has_value());
  // Windows tells no process its group: WindowsClient.OutlivesAJobThatEndsItsProcesses shows the start.
  if (std::optional<bool> own = test::leads_its_own_session(client->id())) {
    EXPECT_TRUE(*own) << "frpc runs in a session of its own";
  }
  (void)client->terminate();
  (void)client->wait();
}

// frps takes its token on the command line, where no template is rendered: it holds the exact
// text, and frpc logs in only with that text.
std::unique_ptr<test::Helper> start_frps(const std::filesystem::path& folder, uint16_t port, const std::string& token) {
  auto frps = std::make_unique<test::Helper>(std::vector<std::string>{
      test::tools_dir() + "/frps", "--bind_addr", "127.0.0.1", "-p", std::to_string(port), "--proxy_bind_addr",
      "127.0.0.1", "-t", token, "--log_file", test::host_path(folder / "frps.log")});
  return frps;
}

TEST_F(RealTunnel, TemplateTextInTheSettingsReachesFrpcLiterally) {
  test::ClosedPort admin;  // where no admin API may listen
  std::string q = "{{printf `%c` 34}}", nl = "{{printf `%c` 10}}";
  // Rendered as a template, this token would end itself and add an admin API.
  std::string injection = "secret" + q + nl + "webServer.addr = " + q + "127.0.0.1" + q + nl +
                          "webServer.port = " + std::to_string(admin.port()) + nl + "webServer.user = " + q + "admin";
  struct Case {
    std::string token;
    std::string folder = "plain";
  };
  const std::vector<Case> cases = {
      {"{{ .Envs.HOME }}"}, {"abc{{def"}, {"a}}b"}, {R"({{"{{"}})"},
      {injection},          {"{{\""},     {"\\{{"}, {"plain", "data{{ .Envs.HOME }}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.token + " in " + c.folder);
    test::TempDir folder;
    test::ScopedEnv appdata("APPDATA", (folder / c.folder).string());
    test::HeldPort a, b;
    frps_port_ = a.port();
    public_port_ = b.port();
    auto frps = start_frps(folder.path(), frps_port_, c.token);
    ASSERT_TRUE(wait_until([&] { return platform::tcp_connect(platform::loopback_v4(frps_port_), 1s).ok(); }))
        << "frps did not start";
    test::install_real_frpc(client_exe_path());
    ASSERT_TRUE(write_client_config(config(c.token), 1).ok());
    Result<platform::ChildProcess> client = start_client();
    ASSERT_TRUE(client.ok()) << client.error().message;
    bool logged_in = wait_until([&] {
      return test::read_text(client_log_path()).find("[mc-java] start proxy success") != std::string::npos ||
             client->try_wait()->has_value();
    });
    std::string log = test::read_text(client_log_path());
    EXPECT_TRUE(logged_in && log.find("login to server success") != std::string::npos) << log;
    EXPECT_FALSE(client->try_wait()->has_value());
    EXPECT_FALSE(platform::tcp_connect(platform::loopback_v4(admin.port()), 1s).ok()) << "an admin API listens";
    (void)client->terminate();
    (void)client->wait();
  }
}

// Two players of one operator: under one fixed name the second tunnel is refused for as long
// as the first stands ("proxy already exists", which the page puts in the player's words);
// named after their ports, both stand.
TEST_F(RealTunnel, TwoPlayersOfOneOperatorEachGetATunnelNamedAfterTheirPort) {
  test::Frps frps(dir_.path(), frps_port_, "shared");
  ASSERT_TRUE(frps.ready());
  const test::HeldPort second_hold;  // the second player's public port, held for frps
  const uint16_t second_port = second_hold;
  std::vector<std::unique_ptr<test::TempDir>> players;
  for (const char* pattern : {"mc-java", "mc-{remote_port}"}) {
    SCOPED_TRACE(pattern);
    std::vector<platform::ChildProcess> clients;
    std::vector<std::filesystem::path> logs;
    for (uint16_t remote : {public_port_, second_port}) {
      test::TempDir& player = *players.emplace_back(std::make_unique<test::TempDir>());
      AppConfig c = config("shared");
      c.remote_port = remote;
      logs.push_back(player / "frpc.log");
      const std::filesystem::path toml = player / "frpc.toml";
      test::write_text(toml, client_config_text(c, 1, platform::path_to_utf8_forward_slashes(logs.back()), pattern));
      auto started =
          platform::start_process({test::client_program(), {"-c", platform::path_to_utf8(toml)}, player.path()});
      ASSERT_TRUE(started.ok()) << started.error().message;
      clients.push_back(std::move(*started));
      // The first stands before the second comes.
      ASSERT_TRUE(wait_until([&] { return classify_client_log(test::read_text(logs.back())).last.has_value(); }))
          << test::read_text(logs.back());
    }
    LogVerdict first = classify_client_log(test::read_text(logs[0]));
    LogVerdict second = classify_client_log(test::read_text(logs[1]));
    EXPECT_TRUE(first.saw_success) << test::read_text(logs[0]);
    if (std::string(pattern) == "mc-java") {
      ASSERT_TRUE(second.last && *second.last) << test::read_text(logs[1]);
      EXPECT_EQ((*second.last)->kind, ProblemKind::proxy_exists) << (*second.last)->text;
    } else {
      EXPECT_TRUE(second.saw_success) << test::read_text(logs[1]);
    }
    for (auto& client : clients) {
      (void)client.terminate();
      (void)client.wait();
    }
    // frps lets go of the ended clients' proxies on its own time: the next players come once it
    // has closed their public ports.
    ASSERT_TRUE(wait_until([&] {
      return !platform::tcp_connect(platform::loopback_v4(public_port_), 1s).ok() &&
             !platform::tcp_connect(platform::loopback_v4(second_port), 1s).ok();
    })) << "frps still forwards the ended clients' ports";
  }
}

TEST_F(RealTunnel, AWrongTokenEndsTheClientAndItsLogSaysWhy) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  test::install_real_frpc(client_exe_path());
  ASSERT_TRUE(write_client_config(config("wrong"), 25565).ok());
  Result<platform::ChildProcess> client = start_client();
  ASSERT_TRUE(client.ok());
  std::optional<int> code;
  for (int i = 0; i < 100 && !code; ++i) {
    code = *client->try_wait();
    if (!code) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(code.has_value()) << "frpc should give up by itself";
  EXPECT_NE(test::read_text(client_log_path()).find("token in login doesn't match token from configuration"),
            std::string::npos);
}

}  // namespace
}  // namespace qm
