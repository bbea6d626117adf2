// frpc.toml, the client's start, and the tunnel it makes, with the real frpc and frps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <functional>
#include <thread>

#include "frp_support.h"
#include "net_support.h"
#include "platform/net.h"
#include "test_support.h"
#include "tunnel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Checks the text written to frpc.toml, then how the client starts and fails to start, and last
// whole tunnels between real frpc and frps processes. Tests point APPDATA at a temporary folder,
// which decides where the client program, its settings and its log lie, so that must come before
// any call that uses those paths. The tunnel tests then start frps, install frpc, write the
// settings and start the client, in that order. Helpers wait by polling with a limit, because the
// processes become ready in their own time.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
  int rc = pclose(p);
  // The exit status goes in front of the output, so one comparison covers both: "0:text" is
  // success with that text. Standard error is not captured unless the command redirects it.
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
  // Covers what a quoted TOML string has to escape: quote, backslash, newline, tab and two control
  // characters. The space after \x7f ends the hex escape; without it the "e" of "end" would be
  // read as a third digit.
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
  // The script writes without a final newline, so the values must match to the last byte.
  EXPECT_EQ(read, "0:" + c.server + "|" + c.token + "|mc-java");
  // Only the exit status matters here: the first two characters are "0:" for success, while a
  // status of 1 gives "1:".
  EXPECT_EQ(run_command(test::tools_dir() + "/frpc verify -c " + path->string() + " 2>&1").substr(0, 2), "0:");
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
  // The text is taken from the left, two braces at a time: in "{{{" the first two are replaced and
  // the third stays as it is. A lone "{" and any "}}" need no change.
  for (const auto& [text, written] : cases) EXPECT_EQ(frp_template_literal(text), written) << text;

  // Values without "{{" are written as they always were; "{{" in a value is written escaped.
  AppConfig c = default_config();
  c.server = "a}}b";
  c.token = "{{ .Envs.HOME }}";
  // The quotes inside {{"{{"}} carry no TOML backslash: frpc renders the file as a template first
  // and parses the result as TOML, so by then those quotes are gone.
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

// Waits until `done` holds; false once `ms` have passed.
bool wait_until(const std::function<bool()>& done, int ms = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the clock, so it is tried at least once, and one that comes
  // true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A pidfd stays bound to this one process even if its number is later given to another. It is -1
// if the process cannot be opened.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd turns readable when its process ends, even before anyone has reaped it. The zero
  // timeout makes this a check, not a wait.
  return poll(&p, 1, 0) == 1;
}

// The signals waiting for a process, from /proc/PID/status: a fatal one sent to it shows here
// until it has ended.
std::string pending_signals(pid_t pid) {
  std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status"), out;
  // SigPnd holds the signals pending for the thread, ShdPnd those pending for the whole process; a
  // signal sent by the terminal would show in the second.
  for (const char* key : {"SigPnd:", "ShdPnd:"}) {
    size_t at = status.find(key);
    if (at != std::string::npos) out += status.substr(at, status.find('\n', at) - at) + " ";
  }
  return out;
}

// A program started from a terminal starts the client; the terminal then does what it does to its
// job: Ctrl-C sends SIGINT to its foreground process group, closing it hangs up its session. The
// program ends; the client runs on.
TEST(StartClient, TheClientOutlivesTheTerminalItWasStartedFrom) {
  test::TempDir dir;
  test::ScopedEnv appdata("APPDATA", dir.path().string());
  // The script replaces itself with sleep through exec, so the process keeps the id that
  // start_client reported.
  test::write_text(client_exe_path(), "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(client_exe_path(), std::filesystem::perms::owner_all);
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "the terminal closed" : "Ctrl-C");
    // O_NOCTTY keeps the terminal from becoming the test's own, which would bring the test runner
    // within reach of the hang-up.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    std::string side = ptsname(terminal);
    int ids[2];
    // The pipe brings the two process ids back from the program. Close-on-exec matters: a write
    // end left open in the witness or the client would keep the read below from seeing the end of
    // the pipe.
    ASSERT_EQ(pipe2(ids, O_CLOEXEC), 0);
    pid_t program = fork();
    if (program == 0) {
      // The program, as a shell starts it: the session and the terminal's foreground group.
      close(terminal);
      // The program also drops its copy of the terminal's master side just above; while any copy
      // is open, the test's close would not hang the terminal up.
      close(ids[0]);
      // An ignored signal stays ignored across fork and exec. If the test runner ignored these
      // two, neither the program nor the witness would end.
      signal(SIGINT, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      // Only a session leader without a terminal can take one as its controlling terminal, so this
      // must come before the TIOCSCTTY call.
      setsid();
      int tty = open(side.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(2);
      // A plain child of the program shares its process group, as frpc once did.
      pid_t witness = fork();
      if (witness == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
      }
      Result<platform::ChildProcess> client = start_client();
      // An id of -1 tells the parent that the client failed to start.
      pid_t sent[2] = {witness, client ? client->id() : -1};
      (void)!write(ids[1], sent, sizeof sent);
      for (;;) pause();
    }
    // Whatever fails below, nothing started here outlives the test. The program is our child
    // and stays unreaped until then; the others are reached through pidfds, never by a number
    // that might have been reused.
    int witness_fd = -1, client_fd = -1;
    // The two descriptors are held by reference because they are still -1 here and get their
    // values later; an early return then skips whichever was not opened.
    struct KillAll {
      pid_t program;
      int& witness;
      int& client;
      ~KillAll() {
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        for (int fd : {witness, client})
          if (fd >= 0) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0), close(fd);
      }
    } kill_all{program, witness_fd, client_fd};
    // With the parent's write end closed, a program that exits early makes the read come up short
    // and the test fail, where it would otherwise block.
    close(ids[1]);
    pid_t got[2] = {-1, -1};
    ASSERT_EQ(read(ids[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(ids[0]);
    auto [witness, client] = std::pair{got[0], got[1]};
    ASSERT_GT(client, 0) << "the client did not start";
    // Opened while the program still sits in its pause loop: it never reaps the witness, so that
    // number cannot have passed to another process yet.
    witness_fd = open_pidfd(witness);
    client_fd = open_pidfd(client);
    ASSERT_GE(witness_fd, 0);
    ASSERT_GE(client_fd, 0);
    EXPECT_EQ(getsid(client), client) << "the client leads a session of its own";
    EXPECT_EQ(getpgid(client), client);
    EXPECT_EQ(getsid(witness), program);

    // Closing the master side hangs the terminal up. Writing byte 3 to it is the same as typing
    // Ctrl-C: the terminal's line handling turns it into SIGINT for the foreground group.
    if (hang_up)
      close(terminal);
    else
      ASSERT_EQ(write(terminal, "\x03", 1), 1);
    siginfo_t ended{};
    // WNOWAIT leaves the program unreaped, so its id stays reserved for the cleanup. With WNOHANG,
    // waitid also returns 0 when nothing has ended yet, hence the check of si_pid.
    ASSERT_TRUE(wait_until([&] {
      return waitid(P_PID, static_cast<id_t>(program), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == program;
    })) << "the program should end";
    EXPECT_EQ(ended.si_code, CLD_KILLED) << ended.si_status;
    // The terminal signals its whole group at once: once the witness has ended, a signal meant
    // for the client too would be waiting for it or would have ended it.
    ASSERT_TRUE(wait_until([&] { return has_ended(witness_fd); })) << "the program's group was not signalled";
    EXPECT_FALSE(has_ended(client_fd)) << "the client ended with the terminal";
    // Sixteen zero digits mean an empty signal mask. The text ends in a space because
    // pending_signals adds one after each field.
    EXPECT_EQ(pending_signals(client), "SigPnd:\t0000000000000000 ShdPnd:\t0000000000000000 ");
    if (!hang_up) close(terminal);
  }
}

TEST(StartClient, AFileTheSystemWillNotRunIsToldApartAndCanBeDiscarded) {
  test::TempDir dir;
  test::ScopedEnv appdata("APPDATA", dir.path().string());
  using std::filesystem::perms;
  // `refused` separates a file that is there but that the system will not execute from one that is
  // not there at all. An empty `text` means no file is written.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    perms mode;
    const char* error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"not a program", "this is not a program\n", perms::owner_all, "Exec format error", true},
      {"not allowed to run", "#!/bin/sh\nexit 0\n", perms::owner_read | perms::owner_write, "Permission denied", true},
      {"missing", std::nullopt, perms::none, "No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "quillmarsh-mc");
    if (c.text) {
      test::write_text(client_exe_path(), *c.text);
      std::filesystem::permissions(client_exe_path(), c.mode);
    }
    Result<platform::ChildProcess> child = start_client();
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, c.error);
    EXPECT_EQ(client_start_refused(child.error()), c.refused);
    // Discarding succeeds for the missing file as well, so a caller need not check first.
    EXPECT_TRUE(discard_client().ok());
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(client_exe_path())));
  }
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
  // A single receive of at most 64 bytes: enough for a short greeting, while anything longer is
  // cut. A connection that closes or stays silent gives an empty string, like a failed connect.
  long n = stream->receive_once(buffer, sizeof buffer);
  return n > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)) : "";
}

// Gives each tunnel test its own APPDATA folder and ports. The listeners in the constructor are
// open at the same time, so their port numbers differ, and they close when it returns, leaving the
// ports for frps to bind.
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
  // Declared before appdata_, whose initializer uses its path; members are built in this order and
  // destroyed in reverse, so the folder outlasts the setting that names it.
  test::TempDir dir_;
  test::ScopedEnv appdata_;
  uint16_t frps_port_ = 0, public_port_ = 0;
};

TEST_F(RealTunnel, TheLanServiceIsReachableThroughThePublicPort) {
  test::Frps frps(dir_.path(), frps_port_, "s3cret \"quoted\"");
  ASSERT_TRUE(frps.ready());
  test::Listener lan;
  std::thread greeter([&] {
    // Waits at most 50 times 200 ms, about 10 seconds, so the join below returns even if no
    // connection arrives.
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
  // Early tries may find the public port closed, or open with nothing behind it yet; both read as
  // empty and are tried again.
  for (int i = 0; i < 100 && said.empty(); ++i) {
    said = read_through(public_port_);
    if (said.empty()) std::this_thread::sleep_for(100ms);
  }
  greeter.join();
  EXPECT_EQ(said, "hello from the LAN world");
  // An empty optional from try_wait means the client is still running.
  EXPECT_FALSE(client->try_wait()->has_value());
  EXPECT_EQ(getsid(client->id()), client->id()) << "frpc runs in a session of its own";
  (void)client->terminate();
  (void)client->wait();
}

// frps takes its token on the command line, where no template is rendered: it holds the exact
// text, and frpc logs in only with that text.
std::unique_ptr<test::Helper> start_frps(const std::filesystem::path& folder, uint16_t port, const std::string& token) {
  auto frps = std::make_unique<test::Helper>(std::vector<std::string>{
      test::tools_dir() + "/frps", "--bind_addr", "127.0.0.1", "-p", std::to_string(port), "--proxy_bind_addr",
      "127.0.0.1", "-t", token, "--log_file", (folder / "frps.log").string()});
  return frps;
}

TEST_F(RealTunnel, TemplateTextInTheSettingsReachesFrpcLiterally) {
  // Borrows a free port number for the injected admin API and lets go of it at once; a later
  // successful connect there would mean that frpc had obeyed the token.
  test::Listener admin;
  admin.release();
  // Rendered, these become a double quote (character 34) and a newline (character 10). The token
  // would then read as secret" followed by webServer lines, and the closing quote of the written
  // value would end "admin.
  std::string q = "{{printf `%c` 34}}", nl = "{{printf `%c` 10}}";
  // Rendered as a template, this token would end itself and add an admin API.
  std::string injection = "secret" + q + nl + "webServer.addr = " + q + "127.0.0.1" + q + nl +
                          "webServer.port = " + std::to_string(admin.port()) + nl + "webServer.user = " + q + "admin";
  struct Case {
    std::string token;
    std::string folder = "plain";
  };
  // Entries with one value keep the folder "plain". The last puts template text in the APPDATA
  // path instead, which reaches frpc through log.to.
  const std::vector<Case> cases = {
      {"{{ .Envs.HOME }}"}, {"abc{{def"}, {"a}}b"}, {R"({{"{{"}})"}, {injection},
      {"{{\""},             {"\\{{"},     {"plain", "data{{ .Envs.HOME }}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.token + " in " + c.folder);
    test::TempDir folder;
    test::ScopedEnv appdata("APPDATA", (folder / c.folder).string());
    // Both are open together before either is released, so each case gets two different ports,
    // replacing those the fixture chose.
    test::Listener a, b;
    frps_port_ = a.port();
    public_port_ = b.port();
    a.release();
    b.release();
    auto frps = start_frps(folder.path(), frps_port_, c.token);
    ASSERT_TRUE(wait_until([&] { return platform::tcp_connect(platform::loopback_v4(frps_port_), 1s).ok(); })) << "frps did not start";
    test::install_real_frpc(client_exe_path());
    // Local port 1 needs no service behind it: the case checks the login and the proxy's
    // registration and sends no data through.
    ASSERT_TRUE(write_client_config(config(c.token), 1).ok());
    Result<platform::ChildProcess> client = start_client();
    ASSERT_TRUE(client.ok()) << client.error().message;
    // Also stops when the client has ended, so a refused login fails quickly without using up the
    // full wait. The log and the try_wait check below then tell the two outcomes apart.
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

TEST_F(RealTunnel, AWrongTokenEndsTheClientAndItsLogSaysWhy) {
  test::Frps frps(dir_.path(), frps_port_, "right");
  ASSERT_TRUE(frps.ready());
  test::install_real_frpc(client_exe_path());
  ASSERT_TRUE(write_client_config(config("wrong"), 25565).ok());
  Result<platform::ChildProcess> client = start_client();
  ASSERT_TRUE(client.ok());
  std::optional<int> code;
  // Allows about 10 seconds, 100 tries with 100 ms between them, and stops as soon as there is an
  // exit code.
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
