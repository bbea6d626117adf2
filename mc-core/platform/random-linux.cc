#include "mc-core/platform/random.h"

#include "mc-core/platform/error.h"

#include <sys/random.h>

#include <cerrno>

namespace qm::platform {

Result<std::string> secure_random_bytes(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    // Blocks only until the kernel's generator is first seeded, early in boot.
    ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace qm::platform
