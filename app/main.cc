// quillmarsh MC: one window; closing it ends the process at once, a running frpc survives.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "startup.h"
#include "window_shell.h"

int main(int argc, char** argv) {
  // The only argument there is: WebDriver starts the program with it to take control.
  bool automation = argc == 2 && std::strcmp(argv[1], "--automation") == 0;
  if (argc > 1 && !automation) {
    std::fprintf(stderr, "quillmarsh-mc takes no options\n");
    return 2;
  }
  auto* shell = new qm::WindowShell(automation);  // never torn down: the supervisor may use it to the end
  std::_Exit(qm::run(*shell));
}
