// The desktop shell as start-up sees it (the window, or the page in the browser): it holds the
// state and the command handler, runs the set-up step once it starts, delivers events from any
// thread, and runs until the player is done with it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "app/event_sink.h"
#include "mc-core/base/result.h"
#include "app/state.h"

namespace qm {

// What the page shows before any of its calls is answered: the settings as `get_config` gives
// them and a status as `status` gives it, found without asking the network.
struct FirstLook {
  std::string config_json;
  std::string status_json;
};

class Shell {
 public:
  // The page's commands: `run` takes a command's name and its arguments as the bridge read them,
  // and answers with one JSON value or a failure text. It is called from any thread, several
  // calls at once: a shell with a window runs commands away from the window's thread. Those
  // named in `ordered` (they change the settings or the switch) the shell runs one at a time,
  // in the order they came.
  struct CommandHandler {
    std::function<Result<nlohmann::ordered_json>(std::string_view name, const nlohmann::ordered_json& args)> run;
    std::set<std::string, std::less<>> ordered;
  };
  using SetupStep = std::function<void(EventSink& events)>;
  // Any thread; cheap.
  using FirstLookStep = std::function<FirstLook()>;

  virtual ~Shell() = default;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup(SetupStep step) = 0;
  // A shell whose page gets its first look with it; one without asks by calls.
  virtual void set_first_look(FirstLookStep step) { (void)step; }
  // Runs the event loop on the calling thread; returns its exit code once the shell is done (its
  // window closed; in the browser, its pages gone while not hosting).
  virtual int run() = 0;
  // Any thread, before or during run: ends the shell as the player's closing it does (a running
  // frpc goes on); run then returns. What the system's request to end the program calls.
  virtual void end() = 0;
};

}  // namespace qm
