// How the page's app window is started: its file's address and the browser that opens it.
#include "shells/browser/page_window.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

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

}  // namespace
}  // namespace qm
