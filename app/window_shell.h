// The desktop shell: one window labelled "main" showing the control page, with the bridge that
// carries the page's command calls in and the status events out.
#pragma once

#include <memory>

#include "command_runner.h"
#include "shell.h"
#include "window.h"

namespace qm {

class WindowShell : public Shell, public EventSink {
 public:
  explicit WindowShell(bool automation);
  void manage(AppState& state) override { state_ = &state; }
  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void set_setup(SetupStep step) override { setup_ = std::move(step); }
  int run() override;
  // Any thread: handed to the main thread, then to the page.
  void emit(std::string_view event, std::string_view payload_json) override;

  // The answer to one bridge message, as the JSON envelope the page's bridge reads, with the
  // command run on the calling thread (the window itself runs commands off its thread).
  static std::string answer_message(const CommandHandler& handler, std::string_view message_json,
                                    const std::function<void(const std::string&)>& copy_text);

 private:
  bool automation_;
  AppState* state_ = nullptr;
  CommandHandler handler_;
  SetupStep setup_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<CommandRunner> runner_;
};

// The page, compiled into the program.
std::string_view embedded_page();

}  // namespace qm
