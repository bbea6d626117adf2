// A system handle as the portable headers hold it, without its system's type: a descriptor
// on POSIX, a HANDLE or a SOCKET on Windows. Only the backend files look inside.
#pragma once

#include <cstdint>

namespace qm::platform {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;  // also INVALID_HANDLE_VALUE and INVALID_SOCKET

}  // namespace qm::platform
