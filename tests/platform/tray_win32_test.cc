// The notification-area icon under wine, whose explorer keeps the taskbar's notification area:
// the icon is there while the object lives, the shell's callback and the menu's commands reach
// the program as the shell sends them, and the tooltip follows what the program shows.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tray-win32.h"
#include "platform/tray.h"
#include "support.h"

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

TEST(TrayIcon, IsInTheNotificationAreaWhileItLives) {
  Commands commands;
  HWND window = nullptr;
  {
    Result<std::unique_ptr<TrayIcon>> icon = make_tray_icon(kLook, commands.sink());
    ASSERT_TRUE(icon.ok()) << icon.error().message;
    window = ::FindWindowW(kWindowClass, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(test::wait_until([&] { return tray_holds_icon(window); }, 10s)) << "the icon is up";
  }
  EXPECT_FALSE(tray_holds_icon(window)) << "the icon went with its object";
  EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr);
}

TEST(TrayIcon, TheShellsMessagesBecomeCommands) {
  Commands commands;
  Result<std::unique_ptr<TrayIcon>> icon = make_tray_icon(kLook, commands.sink());
  ASSERT_TRUE(icon.ok()) << icon.error().message;
  HWND window = ::FindWindowW(kWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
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

}  // namespace
}  // namespace qm::platform
