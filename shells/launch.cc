#include "shells/launch.h"

#include <cstdio>

#include "shells/browser/browser_shell.h"
#include "mc-core/platform/desktop.h"
#include "mc-core/platform/end_request.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/notice.h"
#include "shells/shared/shell_choice.h"
#include "shells/shared/single_instance.h"
#include "app/startup.h"
#include "shells/window/window_factory.h"

namespace qm {
namespace {

// The running copy writes how to reach it right after it starts serving.
constexpr auto kWaitForRunningCopy = std::chrono::seconds(5);
// A copy asked to end ends at once; the installer waits this long before it says otherwise.
constexpr auto kWaitForEnd = std::chrono::seconds(15);

// Before any page is up, the player learns of a problem only here.
void say(const std::string& text) { platform::tell_player(text); }

}  // namespace

int end_running_copy_now() {
  Claim claim = claim_instance(instance_lock_path(), kWaitForRunningCopy);
  if (claim.lock || claim.run_without_lock) return 0;  // none runs (without a lock none can be asked)
  Status ended = claim.running ? end_running_copy(*claim.running, kWaitForEnd) : Status(Error{claim.trouble});
  if (ended) return 0;
  std::fprintf(stderr, "%s\n", ended.error().message.c_str());
  return 1;
}

int launch(bool automation) {
  Result<ShellKind> kind =
      choose_shell(window_shell_built(), platform::env_var(kShellVariable), platform::has_graphical_desktop());
  if (!kind) {
    say("无法选择界面：" + kind.error().message);
    return 2;
  }
  Claim claim = claim_instance(instance_lock_path(), kWaitForRunningCopy);
  if (claim.running) {
    const FrontWays ways = {{"window", knock_on_front_door}, {"browser", BrowserShell::open_another_page}};
    if (Status front = bring_to_front(*claim.running, ways); !front) {
      say("已有一个 quillmarsh MC 在运行，但没能把它调到前面：" + front.error().message);
      return 1;
    }
    return 0;
  }
  if (claim.held_elsewhere) {
    say("已有一个 quillmarsh MC 在运行：" + claim.trouble);
    return 1;
  }
  if (!claim.lock && !claim.run_without_lock) {
    say("无法确认只有一个 quillmarsh MC 在运行，所以不启动：" + claim.trouble);
    return 1;
  }
  // Without a data folder (one that cannot be made) the program runs all the same.
  InstanceLock* lock = claim.lock.release();  // held until the process ends
  // Never torn down: the supervisor may use the shell to the end.
  Shell* shell = *kind == ShellKind::window ? make_window_shell(automation, lock).release() : new BrowserShell(lock);
  // A shutdown, a log-off, kill or the terminal's Ctrl-C end the program as closing it does: the
  // page file goes, the page is told, the lock is let go with the process, and frpc goes on.
  // Where the system refuses, such a request ends the process at once, as it always could.
  (void)platform::on_end_request([shell] { shell->end(); });
  return run(*shell);
}

}  // namespace qm
