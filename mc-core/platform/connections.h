// Cutting a child process's TCP connections, and telling whether they still carry data, per platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "mc-core/platform/process.h"
#include "mc-core/base/result.h"

namespace qm::platform {

// Shuts down, both ways, every established TCP connection of `process` to a peer on `peer_port`,
// except those to this machine's own `spared_local_port` (the world the process forwards to). The
// process sees its peer gone at once, as when the network dropped the connection, and deals with
// it as it would with that. The count of connections cut; an error where the system lets this
// program reach no other process's connections.
Result<size_t> cut_connections(const ChildProcess& process, uint16_t peer_port, uint16_t spared_local_port);

// How long ago the newest data came in on those same connections (the one that received last);
// nothing where there is no such connection or the system does not tell.
std::optional<std::chrono::milliseconds> last_received(const ChildProcess& process, uint16_t peer_port,
                                                       uint16_t spared_local_port);

}  // namespace qm::platform
