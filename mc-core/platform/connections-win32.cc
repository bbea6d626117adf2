// Windows lets a program cut another process's connection only with SetTcpEntry, which asks
// for an administrator (and wine gives no owner of a connection to find it by). The caller
// starts the process anew instead.
#include "mc-core/platform/connections.h"
#include "mc-core/platform/error.h"

#include <windows.h>

namespace qm::platform {

Result<size_t> cut_connections(const ChildProcess&, uint16_t, uint16_t) { return os_error(ERROR_NOT_SUPPORTED); }

}  // namespace qm::platform
