#include "mc-core/platform/notice.h"

#include <cstdio>

namespace qm::platform {

void tell_player(const std::string& line) {
  std::fprintf(stderr, "quillmarsh-mc: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace qm::platform
