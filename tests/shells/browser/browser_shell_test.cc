// The browser shell without a browser: the page as it is served and the events as they go
// down the stream.
#include "shells/browser/browser_shell.h"

#include <gtest/gtest.h>

#include "shells/shared/page.h"

namespace qm {
namespace {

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

}  // namespace
}  // namespace qm
