// quillmarsh MC: the control page in its window, or in the player's browser where no window
// can be opened; ending it never stops a running frpc.
#include <cstdlib>
#include <cstring>

#include "shells/launch.h"
#include "mc-core/platform/notice.h"

int main(int argc, char** argv) {
  // WebDriver starts the program with --automation to take control; the installer runs it with
  // --end-running-copy before it replaces the program.
  bool automation = argc == 2 && std::strcmp(argv[1], "--automation") == 0;
  if (argc == 2 && std::strcmp(argv[1], "--end-running-copy") == 0) std::_Exit(qm::end_running_copy_now());
  if (argc > 1 && !automation) {
    qm::platform::tell_player("quillmarsh MC 不接受任何参数");
    return 2;
  }
  std::_Exit(qm::launch(automation));
}
