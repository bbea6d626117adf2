// The page in the player's own browser: the program serves the compiled-in page on 127.0.0.1
// with the same bridge the window gives it (a call by command name with a JSON argument
// object, answered once; events pushed as server-sent events), opens the page (in an app
// window where the system can make one), and lives while a page is connected or hosting is on.
// Where the desktop has a notification area, its icon shows the state and reopens the page.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "shells/shared/bridge.h"
#include "shells/shared/command_runner.h"
#include "shells/loopback/loopback_server.h"
#include "shells/browser/page_lifetime.h"
#include "mc-core/platform/tray.h"
#include "app/shell.h"
#include "shells/shared/single_instance.h"
#include "shells/browser/tray_look.h"

namespace qm {

class BrowserShell : public Shell, public EventSink {
 public:
  // `lock`, when given, is told how to reach this copy once it serves.
  explicit BrowserShell(InstanceLock* lock, LifetimeTimes times = {});
  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  void set_first_look(FirstLookStep step) override { first_look_ = std::move(step); }
  // Serves, opens the page, and returns once neither a page nor hosting has kept the program
  // for the grace, or the player chose to end it (the icon's menu); a running frpc goes on.
  int run() override;
  // Any thread: as the icon's 退出; every connected page is told that the program ended.
  void end() override { lifetime_.end_now(); }
  // Any thread: queued for every connected page.
  void emit(std::string_view event, std::string_view payload_json) override;
  // A second start's way to bring this shell's running copy to the front: a new page of it.
  static Status open_another_page(const RunningCopy& copy);
  // Any thread: the icon and the program's lifetime follow it, and it goes to every page.
  void emit_status(const RunStatus& status) override;

  // The page as this shell serves it: the transport script in front of the page's own, every
  // script with the run's nonce, and the first look (bridge.h) where it is given.
  static std::string page_with_transport(std::string_view page, std::string_view nonce,
                                         std::string_view first = "null");
  static std::string page_policy(std::string_view nonce);
  // One server-sent event as it goes down the stream.
  static std::string event_text(std::string_view event, std::string_view payload_json);

 private:
  struct Stream {
    std::deque<std::string> queue;
    bool replaced = false;  // a newer page took its place: it is told so and ends
    bool told = false;
  };

  HttpReply answer_call(std::string_view body);
  std::variant<EventStream, HttpReply> open_stream();
  bool next_bytes(const std::shared_ptr<Stream>& stream, std::string& bytes);
  void stream_ended(const std::shared_ptr<Stream>& stream);
  // Tells every connected page that the program ends, and waits a moment for that to go out.
  void tell_pages_ended();
  void tray_command(platform::TrayCommand command);

  InstanceLock* lock_;
  CommandHandler handler_;
  SetupStep setup_;
  FirstLookStep first_look_;
  NewestStatus newest_;
  PageLifetime lifetime_;
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<LoopbackServer> server_;
  std::string address_;  // the page's, once served

  std::mutex tray_lock_;
  std::unique_ptr<platform::TrayIcon> tray_;
  StatusGlance glance_;  // the last status's

  std::mutex streams_lock_;
  std::condition_variable streams_changed_;
  std::list<std::shared_ptr<Stream>> streams_;  // oldest first
  bool ending_ = false;                         // the program ends: every page is told so
};

}  // namespace qm
