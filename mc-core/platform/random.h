// Random bytes from the system's cryptographic generator, per platform.
#pragma once

#include <cstddef>
#include <string>

#include "mc-core/base/result.h"

namespace qm::platform {

// `count` bytes fit for secrets (getrandom on Linux, BCryptGenRandom on Windows).
Result<std::string> secure_random_bytes(size_t count);

}  // namespace qm::platform
