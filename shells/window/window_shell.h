// The desktop shell: one window labelled "main" showing the control page, with the bridge that
// carries the page's command calls in and the status events out.
#pragma once

#include <atomic>
#include <memory>

#include "shells/shared/command_runner.h"
#include "shells/loopback/loopback_server.h"
#include "shells/shared/page.h"
#include "app/shell.h"
#include "shells/shared/single_instance.h"
#include "shells/window/web_window.h"

namespace qm {

class WindowShell : public Shell, public EventSink {
 public:
  // `lock`, when given, is told how a second start reaches this window's door.
  explicit WindowShell(bool automation, InstanceLock* lock = nullptr);
  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  void set_first_look(FirstLookStep step) override { first_look_ = std::move(step); }
  int run() override;
  // Any thread: the window closes as by its close button.
  void end() override;
  // Any thread: handed to the main thread, then to the page.
  void emit(std::string_view event, std::string_view payload_json) override;

 protected:
  // Any thread: a script of the program's own run in the page (the benchmarks' measuring hook).
  void run_script(std::string script);

 private:
  // The door a second start knocks on to bring the window to the front.
  void open_front_door();

  bool automation_;
  InstanceLock* lock_;
  CommandHandler handler_;
  SetupStep setup_;
  FirstLookStep first_look_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<LoopbackServer> door_;
  std::atomic<bool> ended_{false};  // asked to end, maybe before the window was made
  std::atomic<bool> shown_{false};  // the window is there to close
};

}  // namespace qm
