// Windows lets a program cut another process's connection only with SetTcpEntry, which asks
// for an administrator (and wine gives no owner of a connection to find it by). The caller
// starts the process anew instead. Nor does it tell what those connections received.
#include "mc-core/platform/connections.h"
#include "mc-core/platform/error.h"

#include <windows.h>

namespace qm::platform {

Result<size_t> cut_connections(const ChildProcess&, uint16_t, uint16_t) { return os_error(ERROR_NOT_SUPPORTED); }

// Another process's connection statistics need GetPerTcpConnectionEStats, an administrator's.
std::optional<std::chrono::milliseconds> last_received(const ChildProcess&, uint16_t, uint16_t) { return std::nullopt; }

}  // namespace qm::platform
