// quillmarsh MC: the control page in its window, or in the player's browser where no window
// can be opened; ending it never stops a running frpc.
#include <cstdlib>
#include <cstring>

#include "launch.h"
#include "platform/notice.h"

int main(int argc, char** argv) {
  // The only argument there is: WebDriver starts the program with it to take control.
  bool automation = argc == 2 && std::strcmp(argv[1], "--automation") == 0;
  if (argc > 1 && !automation) {
    qm::platform::tell_player("quillmarsh MC 不接受任何参数");
    return 2;
  }
  std::_Exit(qm::launch(automation));
}
