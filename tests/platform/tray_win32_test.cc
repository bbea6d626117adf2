// The notification-area icon under wine, whose explorer keeps the taskbar's notification area:
// the icon is there while the object lives, the shell's callback and the menu's commands reach
// the program as the shell sends them, the menu shows the entries of the latest look, and the
// tooltip its line.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "mc-core/platform/text-win32.h"
#include "mc-core/platform/tray-win32.h"
#include "mc-core/platform/tray.h"
#include "tests/support/png_writer.h"
#include "tests/support/support.h"
#include "tests/windows/wine_tray.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using namespace tray_win32;

// Whether the notification area knows the icon of `window`: it answers a change of nothing
// only for an icon it holds.
bool tray_holds_icon(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = 0;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// This process's top-level window of `window_class` (other tests' programs may show theirs).
HWND own_window(const wchar_t* window_class) {
  for (HWND window = nullptr; (window = ::FindWindowExW(nullptr, window, window_class, nullptr)) != nullptr;) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == ::GetCurrentProcessId()) return window;
  }
  return nullptr;
}

class Commands {
 public:
  TrayIcon::OnCommand sink() {
    return [this](TrayCommand command) {
      std::lock_guard hold(lock_);
      seen_.push_back(command);
    };
  }
  std::vector<TrayCommand> seen() {
    std::lock_guard hold(lock_);
    return seen_;
  }
  bool wait_for(size_t count) {
    return test::wait_until([&] { return seen().size() >= count; }, 10s);
  }

 private:
  std::mutex lock_;
  std::vector<TrayCommand> seen_;
};

const TrayLook kLook{"quillmarsh MC：未开服", "打开控制页", "一键开服", "退出"};

// An icon put up for the test, and its window as the shell finds it.
class ShownIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<TrayIcon>> made = make_tray_icon(kLook, commands.sink());
    ASSERT_TRUE(made.ok()) << made.error().message << " (the icon needs a display: run under xvfb-run)";
    icon = std::move(*made);
    window = own_window(kWindowClass);
    ASSERT_NE(window, nullptr);
  }

  Commands commands;
  std::unique_ptr<TrayIcon> icon;
  HWND window = nullptr;
};

TEST_F(ShownIcon, IsInTheNotificationAreaWhileItLives) {
  EXPECT_TRUE(test::wait_until([&] { return tray_holds_icon(window); }, 10s)) << "the icon is up";
  icon.reset();
  EXPECT_FALSE(tray_holds_icon(window)) << "the icon went with its object";
  EXPECT_EQ(own_window(kWindowClass), nullptr);
}

TEST_F(ShownIcon, TheShellsMessagesBecomeCommands) {
  struct Sent {
    const char* what;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::optional<TrayCommand> command;
  };
  const std::vector<Sent> cases = {
      {"a click on the icon", kCallbackMessage, kIconId, WM_LBUTTONUP, TrayCommand::open_page},
      {"a press alone", kCallbackMessage, kIconId, WM_LBUTTONDOWN, std::nullopt},
      {"a click on another icon's id", kCallbackMessage, kIconId + 1, WM_LBUTTONUP, std::nullopt},
      {"the menu's first entry", WM_COMMAND, kFirstCommand, 0, TrayCommand::open_page},
      {"the menu's second entry", WM_COMMAND, kFirstCommand + 1, 0, TrayCommand::toggle_hosting},
      {"the menu's third entry", WM_COMMAND, kFirstCommand + 2, 0, TrayCommand::quit},
      {"an entry the menu does not have", WM_COMMAND, kFirstCommand + 3, 0, std::nullopt},
  };
  std::vector<TrayCommand> expected;
  for (const Sent& c : cases) {
    ASSERT_TRUE(::PostMessageW(window, c.message, c.wparam, c.lparam)) << c.what;
    if (c.command) {
      expected.push_back(*c.command);
      ASSERT_TRUE(commands.wait_for(expected.size())) << c.what;
    } else {
      // Something the icon does with certainty after it: the next command comes alone.
      std::this_thread::sleep_for(test::scaled(200ms));
    }
    EXPECT_EQ(commands.seen(), expected) << c.what;
  }
}

// The menu window the system shows, while it is up.
HWND shown_menu() {
  HWND menu = own_window(L"#32768");
  return menu && ::IsWindowVisible(menu) ? menu : nullptr;
}

// The entries of the menu shown, in order ("" for a separator).
std::vector<std::string> menu_entries(HWND menu_window) {
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  std::vector<std::string> out;
  for (int i = 0, n = ::GetMenuItemCount(menu); i < n; ++i) {
    wchar_t text[128] = L"";
    ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
    out.push_back(to_utf8(text));
  }
  return out;
}

// A picture of the screen around `window` into the screenshots folder.
void take_picture(HWND window, const std::string& name) {
  RECT box{};
  ASSERT_TRUE(::GetWindowRect(window, &box));
  const int margin = 24, x = std::max(0L, box.left - margin), y = std::max(0L, box.top - margin);
  const int width = box.right - box.left + 2 * margin, height = box.bottom - box.top + 2 * margin;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY);
  std::vector<uint8_t> rgb;
  const auto* bgra = static_cast<const uint8_t*>(bits);
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]});
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  EXPECT_TRUE(test::write_png(std::filesystem::path(QM_TEST_SHOTS_DIR) / (name + ".png"), width, height, rgb));
}

TEST_F(ShownIcon, ItsMenuShowsTheEntriesOfTheLatestLook) {
  TrayLook hosting = kLook;
  hosting.tooltip = "quillmarsh MC：✅ 隧道在线，朋友能连了";
  hosting.toggle_label = "停止开服";
  struct Case {
    const TrayLook* look;
    const char* picture;
  };
  for (const Case& c : {Case{&kLook, "tray-menu"}, Case{&hosting, "tray-menu-hosting"}}) {
    icon->show(*c.look);
    ::SetCursorPos(900, 900);  // where the shell's click would be: the menu opens above it
    ASSERT_TRUE(::PostMessageW(window, kCallbackMessage, kIconId, WM_RBUTTONUP));
    HWND menu = nullptr;
    ASSERT_TRUE(test::wait_until([&] { return (menu = shown_menu()) != nullptr; }, 10s)) << c.picture;
    EXPECT_EQ(menu_entries(menu),
              (std::vector<std::string>{c.look->open_label, c.look->toggle_label, "", c.look->quit_label}));
    std::this_thread::sleep_for(test::scaled(300ms));  // drawn
    take_picture(menu, c.picture);
    ::PostMessageW(window, WM_CANCELMODE, 0, 0);
    ASSERT_TRUE(test::wait_until([&] { return shown_menu() == nullptr; }, 10s)) << "the menu closes";
  }
  EXPECT_TRUE(commands.seen().empty()) << "a closed menu runs nothing";
}

TEST_F(ShownIcon, ItsTooltipIsTheLatestLooksLine) {
  ASSERT_TRUE(test::under_wine()) << "this reads wine's own notification area";
  // Lines no other icon shows (another test's program may show one).
  const std::string mark = " #" + std::to_string(::GetCurrentProcessId());
  auto ours = [&](const std::string& line) {
    return test::wait_until(
        [&] {
          for (HWND shown : test::wine_tray_icons())
            if (to_utf8(test::wine_tray_tooltip(shown)) == line) return true;
          return false;
        },
        10s, 100ms);
  };
  TrayLook look = kLook;
  for (const char* line :
       {"quillmarsh MC：未开服", "quillmarsh MC：连接中…", "quillmarsh MC：✅ 隧道在线，朋友能连了"}) {
    look.tooltip = line + mark;
    icon->show(look);
    EXPECT_TRUE(ours(look.tooltip)) << look.tooltip;
  }
  // A line longer than the shell keeps is cut, and a character of two UTF-16 units is not split.
  look.tooltip = std::string(126, 'x') + "\xF0\x9F\x8E\xAE" + mark;
  icon->show(look);
  EXPECT_TRUE(ours(std::string(126, 'x'))) << "cut at 127 units without half of the emoji";
}

}  // namespace
}  // namespace qm::platform
