// The browser shell's pieces that need no browser: the page as it is served, the events as
// they go down the stream, which shell is chosen, how the page's app window is started, what
// the notification-area icon shows, and how long a page or hosting keeps the program.
#include "browser_shell.h"

#include <gtest/gtest.h>

#include <thread>

#include "page.h"
#include "page_window.h"
#include "support.h"
#include "shell_choice.h"
#include "tray_look.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(BrowserPage, TheTransportComesFirstAndEveryScriptCarriesTheNonce) {
  const std::string page = "<html><head><script>one()</script></head><body><script>two()</script></body></html>";
  const std::string served = BrowserShell::page_with_transport(page, "N0NCE");
  const std::string tag = "<script nonce=\"N0NCE\">";
  size_t transport = served.find(tag + "\n(function () {");
  size_t one = served.find(tag + "one()</script>"), two = served.find(tag + "two()</script>");
  ASSERT_NE(transport, std::string::npos) << served;
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(transport, one);
  EXPECT_EQ(served.find("<script>"), std::string::npos) << "no script without the nonce";
  EXPECT_TRUE(served.starts_with("<html><head>"));
  EXPECT_TRUE(served.ends_with("</body></html>"));
  EXPECT_NE(BrowserShell::page_policy("N0NCE").find("script-src 'nonce-N0NCE'; "), std::string::npos);

  // The real page: its one script gets the transport in front of it.
  const std::string real = BrowserShell::page_with_transport(embedded_page(), "abc");
  EXPECT_EQ(real.find("<script>"), std::string::npos);
  EXPECT_LT(real.find("Object.defineProperty(window, '__quillmarsh'"),
            real.find("const bridge = window.__quillmarsh;"));
}

TEST(BrowserPage, EventsAreServerSentEvents) {
  EXPECT_EQ(BrowserShell::event_text("status", R"({"enabled":false})"), "event: status\ndata: {\"enabled\":false}\n\n");
  // A line break, which compact JSON never has, would still not end the event early.
  EXPECT_EQ(BrowserShell::event_text("status", "a\nb"), "event: status\ndata: a\ndata: b\n\n");
}

TEST(ShellChoice, TheWindowWhereItCanOpenElseTheBrowser) {
  struct Case {
    bool built;
    std::optional<std::string> asked;
    bool display;
    std::optional<ShellKind> chosen;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, true, ShellKind::window},
      {true, std::nullopt, false, ShellKind::browser},
      {true, "browser", true, ShellKind::browser},
      {true, "window", true, ShellKind::window},
      {true, "window", false, ShellKind::browser},
      {false, std::nullopt, true, ShellKind::browser},
      {false, "window", true, ShellKind::browser},
      {true, "Browser", true, std::nullopt},
      {true, "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<ShellKind> chosen = choose_shell(c.built, c.asked, c.display);
    SCOPED_TRACE(c.asked.value_or("(unset)") + (c.built ? " built" : " not built") + (c.display ? " display" : ""));
    ASSERT_EQ(chosen.ok(), c.chosen.has_value());
    if (chosen)
      EXPECT_EQ(*chosen, *c.chosen);
    else
      EXPECT_EQ(chosen.error().message,
                "QUILLMARSH_SHELL 只能是 \"browser\" 或 \"window\"，而不是 \"" + *c.asked + "\"");
  }
}

// Runs wait_for_end on a thread of its own; `ended` says when it has returned.
class Waiting {
 public:
  explicit Waiting(PageLifetime& lifetime)
      : thread_([&] {
          lifetime.wait_for_end();
          ended_ = true;
        }) {}
  ~Waiting() { thread_.join(); }
  bool ended() const { return ended_; }
  // True once it has ended, within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
    while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ended_;
  }

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(PageLifetime, LivesWhilePagesAreThereAndAGraceAfter) {
  PageLifetime lifetime({.first_page = 400ms, .grace = 200ms});
  auto started = std::chrono::steady_clock::now();
  Waiting waiting(lifetime);
  std::this_thread::sleep_for(100ms);
  lifetime.page_connected();
  lifetime.page_connected();
  std::this_thread::sleep_for(600ms);  // well past both times: pages are there
  EXPECT_FALSE(waiting.ended());
  lifetime.page_gone();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.ended()) << "one page is still there";
  lifetime.page_gone();
  // A reload: gone and back within the grace.
  std::this_thread::sleep_for(100ms);
  lifetime.page_connected();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.ended());
  auto last_gone = std::chrono::steady_clock::now();
  lifetime.page_gone();
  ASSERT_TRUE(waiting.ends_within(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_gone, 200ms) << "the grace was waited out";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(lifetime.pages(), 0u);
}

TEST(PageLifetime, EndsWhenNoPageEverCame) {
  PageLifetime lifetime({.first_page = 300ms, .grace = 10s});
  auto started = std::chrono::steady_clock::now();
  Waiting waiting(lifetime);
  ASSERT_TRUE(waiting.ends_within(3s)) << "the first page's wait, not the grace, applies";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(PageLifetime, HostingKeepsTheProgramWithNoPageAndSwitchingOffStartsTheGrace) {
  PageLifetime lifetime({.first_page = 200ms, .grace = 300ms});
  Waiting waiting(lifetime);
  lifetime.set_hosting(false);  // the first status: not hosting, nothing changes
  lifetime.set_hosting(true);
  lifetime.page_connected();
  lifetime.page_gone();
  std::this_thread::sleep_for(800ms);  // well past both times: hosting is on
  EXPECT_FALSE(waiting.ended());
  lifetime.set_hosting(true);  // every status tells it again
  auto off = std::chrono::steady_clock::now();
  lifetime.set_hosting(false);
  ASSERT_TRUE(waiting.ends_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - off, 300ms) << "the grace, counted from the switch-off";
}

TEST(PageLifetime, TheFirstStatusLeavesTheFirstPagesWait) {
  PageLifetime lifetime({.first_page = 600ms, .grace = 50ms});
  auto started = std::chrono::steady_clock::now();
  Waiting waiting(lifetime);
  lifetime.set_hosting(false);
  ASSERT_TRUE(waiting.ends_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

TEST(PageLifetime, EndingNowEndsWhateverKeepsIt) {
  struct Case {
    const char* what;
    bool page, hosting;
  };
  for (const Case& c : {Case{"a page", true, false}, Case{"hosting", false, true}, Case{"both", true, true}}) {
    PageLifetime lifetime({.first_page = 60s, .grace = 60s});
    Waiting waiting(lifetime);
    if (c.page) lifetime.page_connected();
    if (c.hosting) lifetime.set_hosting(true);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.ended()) << c.what;
    lifetime.end_now();
    EXPECT_TRUE(waiting.ends_within(3s)) << c.what;
  }
}

TEST(PageWindow, AFileAddressKeepsThePathOneArgument) {
  struct Case {
    std::filesystem::path path;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"/home/player/.local/share/quillmarsh-mc/page.html", "file:///home/player/.local/share/quillmarsh-mc/page.html"},
      {"/tmp/a b/#?%&\"'.html", "file:///tmp/a%20b/%23%3F%25%26%22%27.html"},
      {std::filesystem::path(u8"/users/张 三/page.html"), "file:///users/%E5%BC%A0%20%E4%B8%89/page.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_address(c.path), c.address) << c.path;
}

TEST(PageWindow, EdgeOrChromeOpenTheFileAsAnAppWindowElseTheDefaultBrowser) {
  const std::filesystem::path page = "/data/quillmarsh-mc/page.html";
  const std::filesystem::path edge = "/edge/msedge.exe", chrome = "/chrome/chrome.exe";
  struct Case {
    const char* what;
    AppWindowBrowsers browsers;
    std::optional<std::filesystem::path> program;
  };
  const std::vector<Case> cases = {
      {"neither", {}, std::nullopt},
      {"Edge", {edge, std::nullopt}, edge},
      {"Chrome", {std::nullopt, chrome}, chrome},
      {"both", {edge, chrome}, edge},
  };
  for (const Case& c : cases) {
    std::optional<platform::StartOptions> start = app_window_start(c.browsers, page);
    ASSERT_EQ(start.has_value(), c.program.has_value()) << c.what;
    if (!start) continue;
    EXPECT_EQ(start->program, *c.program) << c.what;
    EXPECT_EQ(start->args,
              (std::vector<std::string>{"--app=file:///data/quillmarsh-mc/page.html", "--window-size=420,620"}))
        << c.what;
  }
}

TEST(TrayLook, TheTooltipIsTheStateLineAndTheMenuFollowsTheSwitch) {
  struct Case {
    RunStatus status;
    std::string tooltip, toggle;
  };
  auto status = [](bool enabled, bool frpc_running, bool tunnel_up) {
    RunStatus s;
    s.enabled = enabled;
    s.frpc_running = frpc_running;
    s.tunnel_up = tunnel_up;
    return s;
  };
  const std::vector<Case> cases = {
      {status(false, false, false), "quillmarsh MC：未开服", "一键开服"},
      {status(true, false, false), "quillmarsh MC：等待局域网端口…", "停止开服"},
      {status(true, true, false), "quillmarsh MC：连接中…", "停止开服"},
      {status(true, true, true), "quillmarsh MC：✅ 隧道在线，朋友能连了", "停止开服"},
      // An adopted client whose switch was turned off by the player (the tunnel may still answer).
      {status(false, false, true), "quillmarsh MC：✅ 隧道在线，朋友能连了", "一键开服"},
  };
  for (const Case& c : cases) {
    const std::string shown = encode_status(c.status);
    platform::TrayLook look = tray_look(glance_at_status(c.status));
    EXPECT_EQ(look.tooltip, c.tooltip) << shown;
    EXPECT_EQ(look.toggle_label, c.toggle) << shown;
    EXPECT_EQ(look.open_label, "打开控制页");
    EXPECT_EQ(look.quit_label, "退出");
    EXPECT_LE(look.tooltip.size(), 127u) << "Windows shows at most 127 UTF-16 units";
  }
}

}  // namespace
}  // namespace qm
