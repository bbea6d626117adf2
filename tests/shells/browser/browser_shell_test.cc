// The browser shell's pieces that need no browser: the page as it is served, the events as
// they go down the stream, which shell is chosen, and how long a page keeps the program.
#include "browser_shell.h"

#include <gtest/gtest.h>

#include <thread>

#include "page.h"
#include "support.h"
#include "shell_choice.h"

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

}  // namespace
}  // namespace qm
