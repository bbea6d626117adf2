// The web view offers no menu of its own (its "Reload" would lose fields being edited), while a
// text field's copy and paste keep working from the keyboard. Real right clicks and keystrokes
// on the real window under Xvfb.
#include <gtest/gtest.h>

#include <sstream>

#include "mc-core/platform/process.h"
#include "tests/support/proc_support.h"
#include "tests/support/test_support.h"
#include "tests/support/webdriver.h"

namespace qm {
namespace {

std::vector<std::string> words(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  std::istringstream in(text.value_or(""));
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The program's windows that are on the screen: its main window, and any menu it pops up.
size_t visible_windows() {
  return words(platform::run_and_capture("xdotool", {"search", "--onlyvisible", "--class", "quillmarsh-mc"})).size();
}

TEST(ContextMenu, NoneOnThePageOrInAFieldAndTheKeyboardStillCopiesAndPastes) {
  test::DataFolder dir;
  test::WebDriver page(QM_TEST_PROGRAM);
  ASSERT_TRUE(page.wait_text("#state", "未开服"));
  std::vector<int> ours = test::processes_running(QM_TEST_PROGRAM);
  ASSERT_EQ(ours.size(), 1u);
  std::vector<std::string> found =
      words(platform::run_and_capture("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(ours[0])}));
  ASSERT_FALSE(found.empty());
  const std::string window = found.back();
  const size_t before = visible_windows();
  ASSERT_GE(before, 1u);

  page.clear("#f-server");
  page.type("#f-server", "mc.example.org");
  // A right click on the page's background, then on the server field.
  auto where = [&](const std::string& css) {
    return page.script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];",
        nlohmann::json::array({css}));
  };
  for (const char* css : {".sub", "#f-server"}) {
    SCOPED_TRACE(css);
    nlohmann::json at = where(css);
    (void)platform::run_and_capture("xdotool", {"mousemove", "--window", window, std::to_string(at[0].get<int>()),
                                                std::to_string(at[1].get<int>()), "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a menu would be mapped by now
    EXPECT_EQ(visible_windows(), before) << "a menu popped up";
    (void)platform::run_and_capture("xdotool", {"key", "Escape"});
  }
  EXPECT_EQ(page.script("return document.getElementById('f-server').value;"), "mc.example.org");

  // Ctrl+A, Ctrl+C, Backspace, Ctrl+V: the field's text goes to the clipboard and comes back.
  const std::string ctrl = "\xEE\x80\x89", release = "\xEE\x80\x80", backspace = "\xEE\x80\x83";
  page.type("#f-server", ctrl + "a" + release);
  page.type("#f-server", ctrl + "c" + release);
  EXPECT_EQ(platform::run_and_capture("xclip", {"-selection", "clipboard", "-o"}).value_or(""), "mc.example.org");
  page.type("#f-server", backspace);
  EXPECT_EQ(page.script("return document.getElementById('f-server').value;"), "");
  page.type("#f-server", ctrl + "v" + release);
  EXPECT_EQ(page.script("return document.getElementById('f-server').value;"), "mc.example.org");
  EXPECT_EQ(page.content("#addr"), "mc.example.org") << "the pasted text is an edit like any other";
}

}  // namespace
}  // namespace qm
