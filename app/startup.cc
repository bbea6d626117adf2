#include "app/startup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/adoption.h"
#include "app/commands.h"
#include "mc-core/config.h"
#include "mc-core/platform/notice.h"
#include "mc-core/platform/thread.h"
#include "mc-core/tunnel.h"

namespace qm {

void start_supervisor_thread(AppState& state, EventSink& events, SupervisorDeps deps) {
  try {
    platform::start_detached_thread([&state, &events, deps = std::move(deps)] { run_supervisor(state, events, deps); });
  } catch (const std::system_error& e) {
    platform::fatal(std::string("无法启动后台监护线程：") + e.what());
  }
}

int run(Shell& shell, SupervisorDeps deps) {
  LoadedSettings loaded = load_settings();
  std::optional<SettingsNotice> notice = settings_notice(loaded);
  // Lives until the process ends and is never torn down: the supervisor may be anywhere then.
  AppState& state = *new AppState(std::move(loaded.config), std::move(loaded.path));
  set_notice(state, std::move(notice));
  end_leftover_trials();         // before the check-up can start one of its own
  adopt_leftover_client(state);  // before the supervisor or the page can look at the state
  // The shell's event channel, once set-up has handed it over: a command that tells as it runs
  // (the check-up) sends its events there.
  auto events_of_shell = std::make_shared<std::atomic<EventSink*>>(nullptr);
  shell.set_command_handler({[&state, events_of_shell](std::string_view name, const nlohmann::ordered_json& args) {
                               return dispatch_command(state, name, args, events_of_shell->load());
                             },
                             kOrderedCommands});
  shell.set_first_look([&state] { return first_look(state); });
  auto once = std::make_shared<std::once_flag>();
  shell.set_setup([&state, once, events_of_shell, deps = std::move(deps)](EventSink& events) {
    events_of_shell->store(&events);
    std::call_once(*once, [&] { start_supervisor_thread(state, events, deps); });
  });
  const int code = shell.run();
  remove_trial_files();  // a check-up under way ends with the program, its trial with it: its files go here
  return code;
}

}  // namespace qm
