#include "mc-core/platform/tray.h"

#include "mc-core/platform/tray-win32.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mc-core/platform/text-win32.h"

namespace qm::platform {
namespace {

using namespace tray_win32;

// Posted to the window by show() and by the destructor.
constexpr UINT kLookChanged = WM_APP + 2;
constexpr UINT kClose = WM_APP + 3;
// The program's own icon is its first icon resource; a build without resources shows the
// system's.
constexpr WORD kProgramIcon = 1;

// `text` in a fixed field of `units` UTF-16 units with its terminating NUL, cut before a
// surrogate pair it would split.
template <size_t units>
void copy_cut(const std::string& text, wchar_t (&field)[units]) {
  std::wstring wide = to_utf16(text);
  size_t n = std::min(wide.size(), units - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  wide.copy(field, n);
  field[n] = L'\0';
}

class Win32TrayIcon : public TrayIcon {
 public:
  Win32TrayIcon(const TrayLook& look, OnCommand on_command) : look_(look), on_command_(std::move(on_command)) {}

  // Starts the window's thread; false (with the reason) when its window cannot be made.
  bool start(std::string& trouble) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock hold(lock_);
    ready_.wait(hold, [&] { return started_; });
    trouble = trouble_;
    return window_ != nullptr;
  }

  ~Win32TrayIcon() override {
    HWND window;
    {
      std::lock_guard hold(lock_);
      window = window_;
    }
    if (window) ::PostMessageW(window, kClose, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  void show(const TrayLook& look) override {
    HWND window;
    {
      std::lock_guard hold(lock_);
      if (look_ == look) return;
      look_ = look;
      window = window_;
    }
    if (window) ::PostMessageW(window, kLookChanged, 0, 0);
  }

 private:
  TrayLook current() {
    std::lock_guard hold(lock_);
    return look_;
  }

  NOTIFYICONDATAW icon_data(UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = flags;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_;
    copy_cut(current().tooltip, data.szTip);
    return data;
  }

  // On the window's thread: the icon goes up, or is told its new line.
  void put_up() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    shown_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }
  void update() {
    if (!shown_) return put_up();
    NOTIFYICONDATAW data = icon_data(NIF_TIP);
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) put_up();
  }

  void show_menu() {
    const TrayLook look = current();
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    const std::string* labels[] = {&look.open_label, &look.toggle_label, &look.quit_label};
    for (UINT i = 0; i < 3; ++i) {
      if (i == 2) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuW(menu, MF_STRING, kFirstCommand + i, to_utf16(*labels[i]).c_str());
    }
    ::SetMenuDefaultItem(menu, kFirstCommand, FALSE);
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the player clicks elsewhere only if its window is in front, and the
    // message after it lets the shell see the menu is done.
    ::SetForegroundWindow(window_);
    ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  void command(UINT id) {
    if (id < kFirstCommand || id > kFirstCommand + 2) return;
    on_command_(static_cast<TrayCommand>(id - kFirstCommand));
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kCallbackMessage && wparam == kIconId) {
      switch (static_cast<UINT>(lparam)) {
        case WM_LBUTTONUP:
          command(kFirstCommand + static_cast<UINT>(TrayCommand::open_page));
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          show_menu();
          break;
      }
      return 0;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      put_up();  // a taskbar that starts (again) knows no icon yet
      return 0;
    }
    switch (message) {
      case WM_COMMAND:
        command(LOWORD(wparam));
        return 0;
      case kLookChanged:
        update();
        return 0;
      case kClose: {
        NOTIFYICONDATAW data = icon_data(0);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        ::DestroyWindow(window_);
        return 0;
      }
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Win32TrayIcon*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self || !self->window_) return ::DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  void run() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    ::RegisterClassExW(&window_class);  // fails harmlessly when an earlier icon registered it
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = ::LoadIconW(instance, MAKEINTRESOURCEW(kProgramIcon));
    if (!icon_) icon_ = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    ::SetLastError(0);  // the icon's failed load above must not pass for the window's reason
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"quillmarsh MC", WS_POPUP, 0, 0, 0, 0, nullptr,
                                    nullptr, instance, this);
    {
      std::lock_guard hold(lock_);
      window_ = window;
      if (!window) {
        DWORD error = ::GetLastError();
        // No reason at all is what a desktop without a display gives (wine's, with no X server).
        trouble_ = error ? "CreateWindowExW failed (error " + std::to_string(error) + ")"
                         : "CreateWindowExW failed with no reason given (a desktop without a display?)";
      }
      started_ = true;
    }
    ready_.notify_all();
    if (!window) return;
    put_up();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    std::lock_guard hold(lock_);
    window_ = nullptr;
  }

  std::mutex lock_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string trouble_;
  TrayLook look_;
  HWND window_ = nullptr;  // written under the lock; read on its own thread without it
  OnCommand on_command_;
  // The window's thread alone.
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> make_tray_icon(const TrayLook& look, TrayIcon::OnCommand on_command) {
  auto icon = std::make_unique<Win32TrayIcon>(look, std::move(on_command));
  std::string trouble;
  if (!icon->start(trouble)) return Error{"no notification-area icon: " + trouble};
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace qm::platform
