// The check-up as the program runs it: the system's resolver, sockets and discovery, and frpc's
// verdict from the stored client or from a trial run while hosting is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mc-core/checkup.h"
#include "app/state.h"

namespace qm {

// The login's verdict: the stored client's log while hosting is on (nothing is tried beside a
// client that runs or is about to start), else a trial run of frpc with the saved settings in
// a folder of its own under the data directory.
LoginFinding hosting_login(AppState& state, std::optional<uint16_t> lan_port, std::chrono::milliseconds timeout);

CheckupDeps system_checkup_deps(AppState& state);

}  // namespace qm
