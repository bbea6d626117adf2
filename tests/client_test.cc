// frpc.toml, the client's start, and the tunnel it makes, with the real frpc and frps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <thread>

#include "frp_support.h"
#include "net_support.h"
#include "platform/net.h"
#include "test_support.h"
#include "tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
  int rc = pclose(p);
  return std::to_string(WEXITSTATUS(rc)) + ":" + out;
}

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

TEST(ClientConfig, QuotedValuesReadBackExactlyAndTheRealClientAcceptsTheFile) {
  test::TempDir dir;
  test::ScopedEnv appdata("APPDATA", dir.path().string());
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
  EXPECT_NE(text.find("log.to = \"" + (dir / "quillmarsh-mc" / "frpc.log").string() + "\"\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the token";

  // A TOML parser reads the exact values back.
  std::string read = run_command(
      "python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "sys.stdout.write(d[\"serverAddr\"] + \"|\" + d[\"auth\"][\"token\"] + \"|\" + d[\"proxies\"][0][\"name\"])' " +
      path->string());
  EXPECT_EQ(read, "0:" + c.server + "|" + c.token + "|mc-java");
  EXPECT_EQ(run_command(test::tools_dir() + "/frpc verify -c " + path->string() + " 2>&1").substr(0, 2), "0:");
}

TEST(ClientConfig, WindowsCommandLine) {
  EXPECT_EQ(client_command_line("C:\\Users\\a b\\quillmarsh-mc\\frpc.exe", "C:\\Users\\ab\\quillmarsh-mc\\frpc.toml"),
            "\"C:\\Users\\a b\\quillmarsh-mc\\frpc.exe\" -c C:\\Users\\ab\\quillmarsh-mc\\frpc.toml");
  EXPECT_EQ(client_command_line("C:\\a b\\frpc.exe", "C:\\a b\\frpc.toml"), "\"C:\\a b\\frpc.exe\" -c \"C:\\a b\\frpc.toml\"");
  EXPECT_EQ(client_command_line("x", "C:\\a\tb\\frpc.toml"), "\"x\" -c \"C:\\a\tb\\frpc.toml\"");
}

TEST(StartClient, AMissingClientGivesTheSystemsError) {
  test::TempDir dir;
  test::ScopedEnv appdata("APPDATA", dir.path().string());
  Result<platform::ChildProcess> child = start_client();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, "No such file or directory");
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

class RealTunnel : public ::testing::Test {
 protected:
  RealTunnel() : appdata_("APPDATA", dir_.path().string()) {
    test::Listener a, b, c;
    frps_port_ = a.port();
    public_port_ = b.port();
  }
  AppConfig config(const std::string& token) {
    AppConfig c = default_config();
    c.server = "127.0.0.1";
    c.server_port = frps_port_;
    c.token = token;
    c.remote_port = public_port_;
    return c;
  }
  test::TempDir dir_;
  test::ScopedEnv appdata_;
  uint16_t frps_port_ = 0, public_port_ = 0;
};

TEST_F(RealTunnel, TheLanServiceIsReachableThroughThePublicPort) {
  test::Frps frps(dir_.path(), frps_port_, "s3cret \"quoted\"");
  ASSERT_TRUE(frps.ready());
  test::Listener lan;
  std::thread greeter([&] {
    for (int i = 0; i < 50; ++i) {
      int fd = lan.accept_within(200);
      if (fd < 0) continue;
      (void)!write(fd, "hello from the LAN world", 24);
      close(fd);
      return;
    }
  });
  test::install_real_frpc(client_exe_path());
  ASSERT_TRUE(write_client_config(config("s3cret \"quoted\""), lan.port()).ok());
  Result<platform::ChildProcess> client = start_client();
  ASSERT_TRUE(client.ok()) << client.error().message;
  std::string said;
  for (int i = 0; i < 100 && said.empty(); ++i) {
    said = read_through(public_port_);
    if (said.empty()) std::this_thread::sleep_for(100ms);
  }
  greeter.join();
  EXPECT_EQ(said, "hello from the LAN world");
  EXPECT_FALSE(client->try_wait()->has_value());
  (void)client->terminate();
  (void)client->wait();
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
