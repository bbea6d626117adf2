#include "mc-core/platform/random.h"

#include "mc-core/platform/error.h"

#include <algorithm>

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace qm::platform {

Result<std::string> secure_random_bytes(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(count - done, 1u << 20));
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return Error{"BCryptGenRandom 失败，状态码 " + std::to_string(status)};
    done += chunk;
  }
  return out;
}

}  // namespace qm::platform
