// The desktop shell as start-up sees it: it holds the state and the command handler, runs the
// set-up step once it starts, delivers events from any thread, and runs until its window closes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "event_sink.h"
#include "result.h"
#include "state.h"

namespace qm {

// What the page shows before any of its calls is answered: the settings as `get_config` gives
// them and a status as `status` gives it, found without asking the network.
struct FirstLook {
  std::string config_json;
  std::string status_json;
};
// A page that the player's browser may keep (its history, a saved copy) gets no token.
enum class TokenInLook { included, left_out };

class Shell {
 public:
  // Called from any thread, several calls at once: a shell with a window runs commands away
  // from the window's thread.
  using CommandHandler = std::function<Result<std::string>(std::string_view name, std::string_view args_json)>;
  using SetupStep = std::function<void(EventSink& events)>;
  // Any thread; cheap.
  using FirstLookStep = std::function<FirstLook(TokenInLook token)>;

  virtual ~Shell() = default;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup(SetupStep step) = 0;
  // A shell whose page gets its first look with it; one without asks by calls.
  virtual void set_first_look(FirstLookStep step) { (void)step; }
  // Runs the event loop on the calling thread; returns its exit code when the main window is gone.
  virtual int run() = 0;
  // Any thread, before or during run: ends the shell as the player's closing it does (a running
  // frpc goes on); run then returns. What the system's request to end the program calls.
  virtual void end() = 0;
};

}  // namespace qm
