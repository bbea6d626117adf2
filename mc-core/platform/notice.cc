#include "mc-core/platform/notice.h"

#include <cstdlib>

namespace qm::platform {

void fatal(const std::string& what) {
  tell_player("程序无法继续运行：" + what);
  std::abort();
}

}  // namespace qm::platform
