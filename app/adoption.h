// A tunnel client left running by an earlier run of the program.
#pragma once

#include "state.h"

namespace qm {

// At start-up, before the supervisor runs: finds the running processes that run our client file
// itself (not one removed or replaced since) with exactly the command line start_client gives
// it. The oldest is adopted as the stored client (hosting on, its LAN port and settings read
// back from frpc.toml) when that file reads back and its settings are the current ones; every
// other one, and that one too when it cannot be adopted, is ended. Other processes of the
// client's program are left alone. The adopted client stays on trial until the supervisor sees
// its tunnel up (Hosting::adopted).
void adopt_leftover_client(AppState& state);

}  // namespace qm
