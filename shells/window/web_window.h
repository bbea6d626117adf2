// The few per-platform primitives of a window that shows one web page. The shell's public
// calls are thin wrappers over these.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;  // inner size, logical pixels
  bool resizable = false;
  std::string bridge_script;  // runs in the page before the page's own script
  std::string page_html;      // the one page, served as index.html under the program's scheme
  bool automation = false;    // hand the view to a WebDriver session
};

class WebWindow {
 public:
  // Answers a message of the page's bridge with a JSON text: once, on the main thread, at
  // once or later from a dispatched task.
  using Reply = std::function<void(std::string json)>;
  using MessageHandler = std::function<void(std::string_view message_json, Reply reply)>;

  static std::unique_ptr<WebWindow> create(const WindowOptions& options);
  virtual ~WebWindow() = default;

  virtual void on_message(MessageHandler handler) = 0;
  virtual void show_page() = 0;
  // Runs a script in the page; main thread only. Does nothing once the window is gone.
  virtual void evaluate(const std::string& script) = 0;
  // Runs `task` on the main thread; callable from any thread. A task that comes due after the
  // window is gone is dropped without running: no late answer or event touches a dead view.
  virtual void dispatch(std::function<void()> task) = 0;
  virtual void copy_text(const std::string& text) = 0;
  // Brings the window to the front and gives it the focus, as when a second start asks;
  // main thread only.
  virtual void present() = 0;
  // Closes the window as its close button does; main thread only. `run` then returns.
  virtual void close() = 0;
  // The event loop; returns once the window is closed.
  virtual int run() = 0;
};

}  // namespace qm
