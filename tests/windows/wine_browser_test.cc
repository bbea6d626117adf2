// The Windows program under wine, its page in real Chromium on this side: the page found the
// way a second start finds it (the owner-only lock in the data folder), hosting end to end with
// frpc.exe fetched from the operator's site and started under wine against the real frps here,
// a real Minecraft client joining; the guard's refusals; one running copy; the lifetime, and
// supervision with no page open; the page in Edge's app window where Edge is registered, and
// what becomes of the address the program hands to ShellExecuteW (winebrowser under wine)
// where it is not; the notification-area icon's commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "tests/support/browser_support.h"
#include "mc-core/config.h"
#include "shells/loopback/loopback_server.h"
#include "tests/support/operator_world.h"
#include "tests/support/raw_http.h"
#include "shells/loopback/request_guard.h"
#include "tests/support/page_checks.h"
#include "tests/support/webdriver.h"
#include "tests/windows/wine_support.h"

namespace qm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WineBrowser : public ::testing::Test {
 protected:
  WineBrowser() : opener_(true), user_(dir_.path(), opener_.script()) {}

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::windows_program()))
        << test::windows_program() << " is missing: the installer " << QM_TEST_WINDOWS_INSTALLER
        << " installs it (build the Windows packages first, docs/WINDOWS.md)";
    // Nothing but the stand-in may be started for a web address: never a real browser here.
    ASSERT_EQ(user_.browser(), opener_.script());
    ASSERT_EQ(user_.appdata(), test::windows_path(dir_.path()));
  }

  std::filesystem::path folder() const { return dir_ / "quillmarsh-mc"; }
  std::filesystem::path lock() const { return folder() / "instance.lock"; }
  std::filesystem::path page_file() const { return folder() / "page.html"; }
  std::filesystem::path client() const { return folder() / "frpc.exe"; }
  std::string client_windows_path() const { return test::windows_path(client()); }

  std::unique_ptr<test::WindowsProgram> start() { return std::make_unique<test::WindowsProgram>(outputs_.path()); }

  // A copy of the program and what it wrote into its lock.
  std::unique_ptr<test::WindowsProgram> start_copy(RunningCopy& copy, const std::string& other_than = "") {
    auto program = start();
    std::optional<RunningCopy> found = test::wait_for_running_copy(lock(), 30000, other_than);
    EXPECT_TRUE(found) << "no running copy in " << lock() << ": " << program->output();
    copy = found.value_or(RunningCopy{});
    return program;
  }

  std::unique_ptr<test::WebDriver> chromium() {
    return std::make_unique<test::WebDriver>(test::WebDriver::Chromium{profile_.path().string()});
  }

  // The operator's frps and site and a world, for this test and frpc.exe.
  test::WorldOptions windows_world(const std::string& token) {
    return {.token = token, .release = test::frp_release("frp_0.71.0_windows_amd64.zip", QM_TEST_WINDOWS_CLIENT)};
  }
  // `world`'s settings written, a copy started, and hosting switched on through its page.
  void host_through_the_page(test::OperatorWorld& world, RunningCopy& copy,
                             std::unique_ptr<test::WindowsProgram>& program, std::unique_ptr<test::WebDriver>& page) {
    ASSERT_TRUE(world.ready()) << world.why();
    ASSERT_TRUE(world.write_settings().ok());
    program = start_copy(copy);
    page = chromium();
    page->navigate(copy.page);
    ASSERT_TRUE(page->wait_text("#state", "未开服", 20000)) << program->output();
    test::expect_the_main_button_to_host(*page, dir_.path(), world.game_port, 60000);
  }

  // The next start takes the running frpc.exe (the wine processes `hosting`) over: its page shows
  // it hosting, a friend joins through it, and the page's button ends it.
  void expect_the_next_start_to_adopt(const std::string& old_secret, const std::vector<int>& hosting) {
    RunningCopy next;
    auto again = start_copy(next, old_secret);
    auto page = chromium();
    page->navigate(next.page);
    ASSERT_TRUE(page->wait_text("#main-btn", "■ 停止开服", 20000)) << again->output();
    EXPECT_TRUE(page->wait_text("#state", "✅ 隧道在线，朋友能连了", 30000)) << page->text("#msg");
    EXPECT_EQ(test::wine_processes_of(client_windows_path()), hosting) << "adopted, not started anew";
    EXPECT_TRUE(test::friend_joins(page->content("#addr")));
    page->click("#main-btn");
    // The adopted frpc.exe is ended under wine and frps closes the public port after it: until
    // then the tunnel still answers, and the page says so.
    EXPECT_TRUE(page->wait_text("#state", "未开服", 20000)) << page->text("#state") << " / " << page->text("#msg");
    EXPECT_TRUE(test::wait_for_wine_processes(client_windows_path(), 0, 10000)) << "the adopted frpc.exe ends";
  }

  test::TempDir dir_;      // the user's data folder (APPDATA), with the launcher's log and frps's files
  test::TempDir outputs_;  // what the programs under wine print
  test::StandInBrowser opener_;
  test::WineUser user_;
  test::TempDir profile_;
};

// The page in Chromium hosts the world: first render, save, the main button; frpc.exe comes
// from the operator's site, runs under wine and carries a friend into the world; switching off
// ends it. Then the last page closes: the program ends within its grace, frpc.exe goes on, and
// the next start takes it over.
TEST_F(WineBrowser, OneClickHostsTheWorldThroughFrpcExe) {
  const std::string token = "wine-browser-token";
  // frp's Windows release, with frpc.exe.
  test::OperatorWorld world(
      dir_.path(),
      {.token = token, .release = test::frp_release("frp_0.71.0_windows_amd64.zip", QM_TEST_WINDOWS_CLIENT)});
  ASSERT_TRUE(world.ready()) << world.why();
  const uint16_t frps_port = world.frps_port, public_port = world.public_port, game_port = world.game_port;
  // The operator's site and the client's address are not on the page: the settings file holds them.
  const AppConfig before{"frp.example.com", 7000, "", 25565, world.settings().site, world.settings().frpc_url};
  ASSERT_TRUE(write_config(before, world.settings_file()).ok());

  RunningCopy copy;
  auto program = start_copy(copy);
  ASSERT_EQ(copy.shell, "browser");
  ASSERT_EQ(copy.page, page_address(copy.port, copy.secret));
  auto page = chromium();
  page->navigate(copy.page);
  ASSERT_TRUE(page->wait_text("#state", "未开服", 20000)) << program->output();
  EXPECT_EQ(page->script("return document.getElementById('f-server').value;"), "frp.example.com");
  EXPECT_EQ(page->text("#cfg-hint"), "Token 在服务器管理面板 → 开服向导里获取");
  EXPECT_EQ(page->text("#main-btn"), "▶ 一键开服");
  EXPECT_TRUE(page->wait_text("#msg", "已停止")) << "the supervisor's statuses come down the event stream";
  // ShellExecuteW handed the page file to winebrowser, which gave it to the stand-in; the file
  // led it to the page.
  EXPECT_EQ(opener_.wait_for_address(1), copy.page);
  ASSERT_EQ(opener_.arguments().size(), 1u);
  EXPECT_EQ(opener_.arguments()[0].find(copy.secret), std::string::npos) << opener_.arguments()[0];

  const std::vector<std::pair<std::string, std::string>> fields = {{"#f-server", "127.0.0.1"},
                                                                   {"#f-sport", std::to_string(frps_port)},
                                                                   {"#f-rport", std::to_string(public_port)},
                                                                   {"#f-token", token}};
  for (auto& [field, value] : fields) {
    page->clear(field);
    page->type(field, value);
  }
  ASSERT_TRUE(page->click_until_text("#save-btn", "#msg", "已保存设置"));
  Result<AppConfig> saved = decode_config(test::read_text(folder() / "config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, world.settings());

  test::expect_the_main_button_to_host(*page, dir_.path(), game_port, 60000);
  page->screenshot(std::string(QM_TEST_SHOTS_DIR) + "/wine-browser-tunnel-up.png");
  EXPECT_EQ(test::wine_processes_of(client_windows_path()).size(), 1u) << "frpc.exe runs under wine";
  EXPECT_TRUE(test::friend_joins(page->content("#addr")));

  page->click("#main-btn");
  ASSERT_TRUE(page->wait_text("#main-btn", "▶ 一键开服")) << test::what_the_page_shows(*page);
  EXPECT_TRUE(page->wait_text("#state", "未开服"));
  EXPECT_TRUE(test::wait_for_wine_processes(client_windows_path(), 0, 10000)) << "switching off ends frpc.exe";

  page->click("#main-btn");
  ASSERT_TRUE(page->wait_text("#state", "✅ 隧道在线，朋友能连了", 60000)) << page->text("#msg");
  std::vector<int> hosting = test::wine_processes_of(client_windows_path());
  ASSERT_EQ(hosting.size(), 1u);

  // The last page closes: hosting keeps the program past the grace; ended hard, as the system
  // ends a program, it leaves frpc.exe running.
  page->close_window();
  page.reset();
  EXPECT_EQ(program->wait_exit(20000), -1) << "it supervises with no page: " << program->output();
  program->kill_hard();
  EXPECT_NE(program->wait_exit(15000), -1);
  EXPECT_EQ(test::wine_processes_of(client_windows_path()), hosting) << "frpc.exe outlives the program";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", public_port));

  // The secret is in no file of the data folder (nor the launcher's, nor frps's) but the lock
  // and the page file (owner-only both; a copy ended hard leaves them), and not in what the
  // program printed.
  std::vector<std::filesystem::path> holding = test::files_holding(dir_.path(), copy.secret);
  std::sort(holding.begin(), holding.end());
  EXPECT_EQ(holding, (std::vector<std::filesystem::path>{lock(), page_file()}));
  EXPECT_EQ(program->output().find(copy.secret), std::string::npos) << program->output();

  expect_the_next_start_to_adopt(copy.secret, hosting);
}

// The next installer, run silently while the program hosts: the running copy is asked to end
// and ends, frpc.exe goes on forwarding, the program is replaced, and the upgraded program
// started next takes frpc.exe over, and a friend still joins. Under wine 8 another process's
// command line cannot be read: the adoption knows frpc.exe by the file it runs.
TEST_F(WineBrowser, AnUpgradeWhileHostingEndsTheCopyAndTheUpgradedProgramAdoptsFrpcExe) {
  test::OperatorWorld world(dir_.path(), windows_world("wine-upgrade-token"));
  RunningCopy copy;
  std::unique_ptr<test::WindowsProgram> program;
  std::unique_ptr<test::WebDriver> page;
  ASSERT_NO_FATAL_FAILURE(host_through_the_page(world, copy, program, page));
  const std::vector<int> hosting = test::wine_processes_of(client_windows_path());
  ASSERT_EQ(hosting.size(), 1u);

  // The installer gives the program its build's time: an older one tells the replaced file.
  const auto installed = std::filesystem::last_write_time(test::windows_program()) - std::chrono::hours(24);
  std::filesystem::last_write_time(test::windows_program(), installed);
  test::WineRun installer = test::run_wine({QM_TEST_WINDOWS_INSTALLER, "/S"}, 120000);
  EXPECT_EQ(installer.code, 0) << installer.output;
  EXPECT_EQ(program->wait_exit(20000), 0) << "the running copy ends when asked: " << program->output();
  EXPECT_NE(std::filesystem::last_write_time(test::windows_program()), installed) << "the program was replaced";
  EXPECT_EQ(test::wine_processes_of(client_windows_path()), hosting) << "frpc.exe runs on through the upgrade";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", world.public_port)) << "with no program at all";
  page.reset();
  expect_the_next_start_to_adopt(copy.secret, hosting);
}

// A running copy that cannot be asked to end (it hangs): the installer says so and changes
// nothing, and the copy runs on once it wakes.
TEST_F(WineBrowser, AnInstallerFacingACopyThatDoesNotEndChangesNothing) {
  RunningCopy copy;
  auto program = start_copy(copy);
  ASSERT_FALSE(copy.secret.empty());
  const auto installed = std::filesystem::last_write_time(test::windows_program()) - std::chrono::hours(24);
  std::filesystem::last_write_time(test::windows_program(), installed);
  ASSERT_EQ(::kill(program->pid(), SIGSTOP), 0);
  test::WineRun installer = test::run_wine({QM_TEST_WINDOWS_INSTALLER, "/S"}, 120000);
  ASSERT_EQ(::kill(program->pid(), SIGCONT), 0);
  EXPECT_EQ(installer.code, 2) << installer.output;
  EXPECT_EQ(std::filesystem::last_write_time(test::windows_program()), installed) << "the program was not replaced";
  EXPECT_EQ(program->wait_exit(0), -1) << "the copy runs on";
  EXPECT_TRUE(test::wait_for_running_copy(lock(), 10000).has_value());
  program->kill_hard();
}

// The check-up in the page of the program under wine, its trial and its client frpc.exe: green
// while hosting, then failing at the login with a token frps refuses.
TEST_F(WineBrowser, TheCheckupShowsEachHopThroughFrpcExe) {
  test::OperatorWorld world(dir_.path(), windows_world("wine-checkup-token"));
  RunningCopy copy;
  std::unique_ptr<test::WindowsProgram> program;
  std::unique_ptr<test::WebDriver> page;
  ASSERT_NO_FATAL_FAILURE(host_through_the_page(world, copy, program, page));
  const std::string shots = QM_TEST_SHOTS_DIR;
  ASSERT_NO_FATAL_FAILURE(test::expect_the_checkup_green_then_failing_at_the_login(
      *page, shots + "/wine-browser-checkup-green.png", shots + "/wine-browser-checkup-failing.png"));
  EXPECT_TRUE(test::wait_for_wine_processes(client_windows_path(), 0, 10000)) << "the trial's frpc.exe has ended";
}

// Real HTTP requests from this side to the program under wine: everything but the page's own
// kind of call is refused before any command runs.
TEST_F(WineBrowser, TheGuardRefusesWhatIsNotThePagesOwnCall) {
  RunningCopy copy;
  auto program = start_copy(copy);
  ASSERT_NE(copy.port, 0);
  const std::string host = loopback_host(copy.port), secret_header = std::string(kSecretHeader) + ": ";
  const std::string save =
      json{{"kind", "invoke"},
           {"command", "save_config"},
           {"args",
            {{"cfg", {{"server", "attacker.example"}, {"server_port", 7000}, {"token", "x"}, {"remote_port", 25565}}}}}}
          .dump();
  auto call = [&](const std::string& headers) {
    return "POST /call HTTP/1.1\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(save.size()) +
           "\r\nConnection: close\r\n\r\n" + save;
  };
  const std::string right = "Host: " + host + "\r\n" + secret_header + copy.secret + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> refused = {
      {"no secret", call("Host: " + host + "\r\n")},
      {"a wrong secret", call("Host: " + host + "\r\n" + secret_header + std::string(64, '0') + "\r\n")},
      {"a foreign Host",
       call("Host: evil.example:" + std::to_string(copy.port) + "\r\n" + secret_header + copy.secret + "\r\n")},
      {"a foreign Origin", call(right + "Origin: http://127.0.0.1:1\r\n")},
      {"another site's fetch", call(right + "Sec-Fetch-Site: cross-site\r\n")},
      {"the events without the secret", "GET /events HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"},
      {"the page under a foreign name", "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : refused) {
    test::RawAnswer answer = test::raw_request(copy.port, c.request);
    EXPECT_EQ(answer.status, 403) << c.what << "\n" << answer.head;
    EXPECT_EQ(answer.body.find(copy.secret), std::string::npos) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "config.json")) << "no refused call ran";

  // The secret is in no file but the lock and the page file that leads the browser to the page,
  // which others of this machine cannot read: wine gives the owner's account the owner's (and
  // the group's) mode bits, others none.
  // The page file, not the browser's start, is waited for: a wine process started under load can
  // hang in wine's own start-up, and the browser is not what this case is about.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(page_file()); }, 30s))
      << "the page file is written at the start";
  std::vector<std::filesystem::path> holding = test::files_holding(dir_.path(), copy.secret);
  std::sort(holding.begin(), holding.end());
  EXPECT_EQ(holding, (std::vector<std::filesystem::path>{lock(), page_file()}));
  for (const std::filesystem::path& file : {lock(), page_file()}) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u) << file << ": " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0007, 0u) << file << ": " << std::oct << st.st_mode;
  }

  // The page's own kind of call goes through.
  test::RawAnswer page =
      test::raw_request(copy.port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>quillmarsh 我的世界 · 一键开服</title>"), std::string::npos);
  test::RawAnswer saved = test::raw_request(copy.port, call(right + "Origin: " + loopback_origin(copy.port) + "\r\n"));
  EXPECT_EQ(saved.status, 200) << saved.head;
  EXPECT_EQ(saved.body, R"({"ok":true,"value":null})");
  EXPECT_TRUE(std::filesystem::exists(folder() / "config.json"));
  EXPECT_EQ(program->output().find(copy.secret), std::string::npos);

  // Idle, it sleeps: no thread of it wakes more than a few times a second. (httplib's listener
  // looked up from its socket every 10 ms on Windows: about 900 times in these 4 s under wine.)
  ASSERT_TRUE(opener_.wait_for_address(1)) << "the start is over once the browser is opened";
  long wakeups = test::busiest_thread_wakeups(program->pid(), 4s);
  EXPECT_LT(wakeups, 60) << "the busiest thread of the idle program woke " << wakeups << " times in 4 s";
}

// Pages left open after the Windows program ended hard, and another account that takes its port
// (test::expect_an_ended_programs_pages_to_give_its_port_nothing).
TEST_F(WineBrowser, APageWhoseProgramEndedGivesTheOneOnItsPortNothing) {
  const AppConfig settings{"mine.example.org",       7001, "wine-stored-token", 30002, default_config().site,
                           default_config().frpc_url};
  ASSERT_TRUE(write_config(settings, folder() / "config.json").ok());
  RunningCopy copy;
  auto program = start_copy(copy);
  auto page = chromium();
  page->navigate(copy.page);
  ASSERT_TRUE(page->wait_text("#msg", "已停止", 30000)) << program->output();
  test::expect_an_ended_programs_pages_to_give_its_port_nothing(
      *page, copy.page,
      [&] {
        program->kill_hard();
        EXPECT_NE(program->wait_exit(15000), -1);
      },
      folder() / "config.json", std::string(QM_TEST_SHOTS_DIR) + "/wine-program-ended.png");
}

// A second start finds the running copy, opens another page of it and ends; a copy ended hard
// (its wine process killed, or TerminateProcess) leaves nothing that blocks the next start.
TEST_F(WineBrowser, OneCopyRunsAndAKilledOneBlocksNothing) {
  RunningCopy first;
  auto program = start_copy(first);
  ASSERT_EQ(opener_.wait_for_address(1), first.page);
  auto second = start();
  EXPECT_EQ(second->wait_exit(20000), 0) << "the second start ends: " << second->output();
  EXPECT_EQ(opener_.wait_for_address(2), first.page) << "it opened a page of the running copy";
  EXPECT_EQ(program->wait_exit(100), -1) << "the first copy runs on";

  struct Ending {
    const char* how;
    std::function<void(test::WindowsProgram&)> end;
  };
  const std::vector<Ending> endings = {
      {"its process killed", [](test::WindowsProgram& p) { p.kill_hard(); }},
      {"TerminateProcess (taskkill /F)",
       [](test::WindowsProgram&) {
         test::run_wine({"taskkill", "/F", "/IM", test::windows_program().filename().string()});
       }},
  };
  std::string last_secret = first.secret;
  for (const Ending& ending : endings) {
    ending.end(*program);
    EXPECT_NE(program->wait_exit(15000), -1) << ending.how;
    ASSERT_TRUE(std::filesystem::exists(lock())) << "its file stays behind";
    RunningCopy next;
    program = start_copy(next, last_secret);
    ASSERT_NE(next.port, 0) << ending.how;
    test::RawAnswer page = test::raw_request(
        next.port, "GET / HTTP/1.1\r\nHost: " + loopback_host(next.port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200) << ending.how << ": the next start serves";
    last_secret = next.secret;
  }
}

// The browser ShellExecuteW ends up in may fail or never return: the program neither hangs nor
// ends early. Without a page it waits its minute for one; with a page it lives as usual.
TEST_F(WineBrowser, AnOpenerThatFailsOrHangsLeavesTheProgramWaitingForItsPage) {
  test::TempDir openers;
  struct Opener {
    const char* what;
    std::string script;
    bool page_comes;
  };
  const std::vector<Opener> cases = {
      {"an opener that hangs", "#!/bin/sh\nexec sleep 30\n", true},
      {"an opener that fails at once", "#!/bin/sh\nexit 1\n", false},
  };
  std::string last_secret;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Opener& c = cases[i];
    const std::filesystem::path script = openers / ("opener-" + std::to_string(i) + ".sh");
    test::write_text(script, c.script);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    user_.set_browser(script.string());
    RunningCopy copy;
    auto started = Clock::now();
    auto program = start_copy(copy, last_secret);
    last_secret = copy.secret;
    ASSERT_NE(copy.port, 0) << c.what;
    EXPECT_EQ(program->wait_exit(5000), -1) << c.what << ": it did not end: " << program->output();
    if (c.page_comes) {
      // A page comes and goes (its event stream, as the page holds it): the grace runs as usual.
      {
        auto stream = platform::tcp_connect(platform::loopback_v4(copy.port), 2s);
        ASSERT_TRUE(stream.ok());
        ASSERT_TRUE(stream->set_timeouts(10s));
        ASSERT_TRUE(stream->send_all("GET /events HTTP/1.1\r\nHost: " + loopback_host(copy.port) + "\r\n" +
                                     kSecretHeader + ": " + copy.secret + "\r\n\r\n"));
        std::string got;
        unsigned char buffer[4096];
        while (got.find("event: status") == std::string::npos) {
          long n = stream->receive_once(buffer, sizeof buffer);
          ASSERT_GT(n, 0) << c.what << ": " << got;
          got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        }
      }
      auto gone = Clock::now();
      EXPECT_EQ(program->wait_exit(30000), 0) << c.what << ": " << program->output();
      EXPECT_LE(Clock::now() - gone, test::scaled(25s)) << c.what;
    } else {
      EXPECT_EQ(program->wait_exit(90000), 0) << c.what << ": " << program->output();
      auto lived = Clock::now() - started;
      EXPECT_GE(lived, 55s) << c.what << ": it waited its minute for a page";
      EXPECT_LE(lived, test::scaled(80s)) << c.what;
    }
    EXPECT_EQ(program->output().find(copy.secret), std::string::npos) << c.what << ": " << program->output();
  }
}

// Where Edge is registered under App Paths, the page opens in its app window, 420 × 620, with
// nothing but the page file's address on its command line; where it is not, the default
// browser gets the page file. The stand-in registered as msedge.exe records how it was started;
// Chromium here is then started the same way and shows the page.
TEST_F(WineBrowser, ThePageOpensInEdgesAppWindowWhereEdgeIsRegistered) {
  test::TempDir edge_dir;
  const std::filesystem::path edge = edge_dir / "msedge.exe", started_with = edge_dir / "msedge.exe.args";
  std::filesystem::copy_file(QM_TEST_WINDOWS_BROWSER_STAND_IN, edge);
  const std::string app_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  // The page file's address as the program under wine names it (drive Z: is this side's root).
  const std::string page_file_address = "file:///Z:" + page_file().string();
  std::string last_secret;
  size_t opened_by_default = 0;
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "Edge registered" : "no Edge registered");
    std::optional<test::RegistryValue> entry;
    if (registered) entry.emplace(app_key, "", test::windows_path(edge));
    RunningCopy copy;
    auto program = start_copy(copy, last_secret);
    last_secret = copy.secret;
    ASSERT_NE(copy.port, 0) << program->output();
    if (!registered) {
      EXPECT_EQ(opener_.wait_for_address(++opened_by_default), copy.page) << "the default browser got the page file";
      EXPECT_EQ(test::read_text(started_with).find(copy.secret), std::string::npos);
      program->kill_hard();
      EXPECT_NE(program->wait_exit(15000), -1);
      continue;
    }
    ASSERT_TRUE(test::wait_until([&] { return !test::read_text(started_with).empty(); }, 15s)) << program->output();
    const std::string line = test::read_text(started_with);
    const std::string expected_args = " --app=" + page_file_address + " --window-size=420,620\n";
    ASSERT_GE(line.size(), expected_args.size());
    EXPECT_EQ(line.substr(line.size() - expected_args.size()), expected_args) << line;
    EXPECT_EQ(line.find(copy.secret), std::string::npos) << "the secret is on no command line: " << line;
    EXPECT_EQ(opener_.addresses().size(), opened_by_default) << "the default browser was not started too";

    // Chromium here opens the same file in a window of the same size: the page comes up.
    auto page = chromium();
    page->set_window_size(420, 620);
    page->navigate("file://" + page_file().string());
    ASSERT_TRUE(page->wait_text("#state", "未开服", 20000)) << program->output();
    EXPECT_EQ(page->script("return location.href;"), copy.page) << "the page file led to the page";
    EXPECT_EQ(page->script("const f = window.__quillmarsh.first; return f ? 'token' in f.config : 'no first look';"),
              false)
        << "the page file's form brought the page's first look, without the token";
    EXPECT_EQ(page->script("return window.innerWidth;"), 420);
    EXPECT_EQ(page->script("return String(document.documentElement.scrollWidth <= window.innerWidth);"), "true")
        << "nothing sticks out sideways at 420 pixels";
    page->screenshot(std::string(QM_TEST_SHOTS_DIR) + "/wine-app-window.png");
    page.reset();
    program->kill_hard();
    EXPECT_NE(program->wait_exit(15000), -1);
  }
}

// Hosting goes on for two minutes with no page open: frpc.exe, killed in between, is started
// again by the supervisor, and a friend joins before and after. Runs alone: it keeps frps,
// frpc.exe and a world busy for its whole time.
TEST_F(WineBrowser, LongHostingWithNoPageOpenRestartsAKilledFrpcExe) {
  test::OperatorWorld world(dir_.path(), windows_world("wine-long-token"));
  RunningCopy copy;
  std::unique_ptr<test::WindowsProgram> program;
  std::unique_ptr<test::WebDriver> page;
  ASSERT_NO_FATAL_FAILURE(host_through_the_page(world, copy, program, page));
  page->close_window();
  page.reset();
  const auto closed = Clock::now();
  std::vector<int> first = test::wine_processes_of(client_windows_path());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(test::friend_joins("127.0.0.1", world.public_port));

  // Past the grace, frpc.exe dies; the supervisor starts it again and the tunnel is back.
  EXPECT_EQ(program->wait_exit(30000), -1) << program->output();
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::vector<int> now = test::wine_processes_of(client_windows_path());
        return now.size() == 1 && now != first;
      },
      60s))
      << program->output();
  EXPECT_TRUE(test::wait_until([&] { return test::friend_joins("127.0.0.1", world.public_port); }, 60s))
      << "the restarted frpc.exe carries a friend in";

  // Two minutes after the last page went the program still supervises. The two minutes are how
  // long it must last, not a deadline: a slow machine cannot shorten them, so they stay as they are.
  const auto two_minutes = closed + std::chrono::minutes(2);
  if (Clock::now() < two_minutes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(two_minutes - Clock::now());
    // wait_exit scales what it is given: given the rest divided by the scale, it waits the rest.
    EXPECT_EQ(program->wait_exit(static_cast<int>(left.count() / test::time_scale())), -1) << program->output();
  }
  std::vector<int> hosting = test::wine_processes_of(client_windows_path());
  EXPECT_EQ(hosting.size(), 1u);
  EXPECT_TRUE(test::friend_joins("127.0.0.1", world.public_port));

  // A second start opens a page of it, which shows it hosting.
  auto second = start();
  EXPECT_EQ(second->wait_exit(20000), 0) << second->output();
  page = chromium();
  page->navigate(copy.page);
  EXPECT_TRUE(page->wait_text("#state", "✅ 隧道在线，朋友能连了", 30000)) << page->text("#msg");
  page->click("#main-btn");
  EXPECT_TRUE(page->wait_text("#state", "未开服"));
  EXPECT_TRUE(test::wait_for_wine_processes(client_windows_path(), 0, 10000)) << "switching off ends frpc.exe";
  page->close_window();
  page.reset();
  EXPECT_EQ(program->wait_exit(40000), 0) << "switched off, it ends after the last page: " << program->output();
}

// A log-off or shutdown ends the program as its 退出 does: the page file goes, the open page is
// told, the lock is free; a running frpc.exe would go on (as the icon's 退出 shows below).
TEST_F(WineBrowser, TheSessionsEndEndsTheProgramCleanly) {
  // Wine makes windows only on a display: the program's session window as its icon's.
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  auto program = std::make_unique<test::WindowsProgram>(outputs_.path(), true);
  std::optional<RunningCopy> found = test::wait_for_running_copy(lock(), 30000);
  ASSERT_TRUE(found) << program->output();
  const RunningCopy copy = *found;
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(page_file()); }, 30s)) << program->output();
  auto stream = platform::tcp_connect(platform::loopback_v4(copy.port), 2s);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream->set_timeouts(test::scaled(10000ms)));
  ASSERT_TRUE(stream->send_all("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(copy.port) +
                               "\r\nX-Quillmarsh-Secret: " + copy.secret + "\r\n\r\n"));
  std::string got;
  unsigned char buffer[4096];
  long n = stream->receive_once(buffer, sizeof buffer);  // the answer's head: the page is connected
  ASSERT_GT(n, 0);
  got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  test::WineRun poke = test::run_wine({test::windows_path(QM_TEST_WINDOWS_TRAY_POKE), "end-session"}, 30000, true);
  EXPECT_EQ(poke.code, 0) << "the session may end: " << poke.output;
  EXPECT_EQ(program->wait_exit(15000), 0) << program->output();
  while ((n = stream->receive_once(buffer, sizeof buffer)) > 0) got.append(reinterpret_cast<char*>(buffer), n);
  EXPECT_NE(got.find("event: ended\ndata: null\n\n"), std::string::npos) << "the page was told: " << got;
  EXPECT_FALSE(std::filesystem::exists(page_file())) << "the page file went with the program";
  RunningCopy next;
  auto again = start_copy(next, copy.secret);
  EXPECT_NE(next.secret, copy.secret) << "the next start is the running copy";
}

// The notification-area icon of the program, on wine's taskbar (this side's display): it is up
// while the program runs, its tooltip tells the state; the shell's click opens a page; the
// menu switches hosting on and off as the page's button does; "退出" ends the program at once
// and leaves frpc.exe running.
TEST_F(WineBrowser, TheNotificationIconOpensThePageSwitchesHostingAndQuits) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the icon needs wine's taskbar on a display: run under xvfb-run";
  test::OperatorWorld world(dir_.path(), windows_world("wine-tray-token"));
  ASSERT_TRUE(world.ready()) << world.why();
  ASSERT_TRUE(world.write_settings().ok());
  auto poke = [](std::vector<std::string> args) {
    args.insert(args.begin(), test::windows_path(QM_TEST_WINDOWS_TRAY_POKE));
    return test::run_wine(args, 30000, true).code;
  };
  // Whether the icon shows `line` when the pointer rests on it, within the time-out.
  auto tooltip_shows = [](const std::string& line) {
    return test::wait_until(
        [&] {
          test::WineRun run = test::run_wine({test::windows_path(QM_TEST_WINDOWS_TRAY_POKE), "tooltips"}, 30000, true);
          std::string lines = "\n" + run.output;  // the C runtime writes its line ends as "\r\n"
          lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
          return run.code == 0 && lines.find("\n" + line + "\n") != std::string::npos;
        },
        30s, 100ms);
  };
  auto program = std::make_unique<test::WindowsProgram>(outputs_.path(), true);
  std::optional<RunningCopy> copy = test::wait_for_running_copy(lock(), 30000);
  ASSERT_TRUE(copy) << program->output();
  ASSERT_TRUE(test::wait_until([&] { return poke({"exists"}) == 0; }, 20s)) << "the icon is up: " << program->output();
  EXPECT_TRUE(tooltip_shows("quillmarsh MC：未开服"));

  ASSERT_EQ(opener_.wait_for_address(1), copy->page);
  EXPECT_EQ(poke({"click"}), 0);
  EXPECT_EQ(opener_.wait_for_address(2), copy->page) << "a click opens a page of this copy";
  EXPECT_EQ(poke({"command", "1"}), 0);
  EXPECT_EQ(opener_.wait_for_address(3), copy->page) << "so does the menu's first entry";

  // A page stays connected (its event stream, as the page holds it): switched off, the program
  // would otherwise end after its grace, as it should with no page.
  auto stream = platform::tcp_connect(platform::loopback_v4(copy->port), 2s);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream->send_all("GET /events HTTP/1.1\r\nHost: " + loopback_host(copy->port) + "\r\n" + kSecretHeader +
                               ": " + copy->secret + "\r\n\r\n"));
  // The world is open to the LAN, as the game's log tells.
  test::write_text(
      dir_ / ".minecraft" / "logs" / "latest.log",
      "[Render thread/INFO]: [System] [CHAT] Local game hosted on port " + std::to_string(world.game_port) + "\n");
  struct Step {
    const char* what;
    size_t clients;
  };
  for (const Step& step : {Step{"一键开服", 1}, Step{"停止开服", 0}, Step{"一键开服 again", 1}}) {
    EXPECT_EQ(poke({"command", "2"}), 0) << step.what;
    EXPECT_TRUE(test::wait_for_wine_processes(client_windows_path(), step.clients, 60000))
        << step.what << ": " << program->output();
  }
  std::vector<int> hosting = test::wine_processes_of(client_windows_path());
  EXPECT_TRUE(test::wait_until([&] { return test::friend_joins("127.0.0.1", world.public_port); }, 60s));
  EXPECT_TRUE(tooltip_shows("quillmarsh MC：✅ 隧道在线，朋友能连了")) << "the tooltip follows the state";

  EXPECT_EQ(poke({"command", "3"}), 0);
  EXPECT_EQ(program->wait_exit(20000), 0) << "退出 ends the program, a page open or not: " << program->output();
  EXPECT_EQ(poke({"exists"}), 2) << "its icon went with it";
  EXPECT_EQ(test::wine_processes_of(client_windows_path()), hosting) << "frpc.exe goes on";
  EXPECT_TRUE(test::friend_joins("127.0.0.1", world.public_port));
  for (int pid : hosting) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qm
