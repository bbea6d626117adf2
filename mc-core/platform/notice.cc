/*
 * Tells the player first, because abort gives no later chance.
 */
#include "platform/notice.h"

#include <cstdlib>

namespace qm::platform {

void fatal(const std::string& what) {
  tell_player("fatal: " + what);
  std::abort();
}

}  // namespace qm::platform
