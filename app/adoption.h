// A tunnel client left running by an earlier run of the program.
#pragma once

#include "app/state.h"

namespace qm {

// At start-up, before the supervisor runs: finds the running processes that run our client file
// itself (not one removed or replaced since) with exactly the command line start_client gives
// it. The oldest is adopted as the stored client (hosting on, its LAN port and settings read
// back from frpc.toml) when that file reads back and its settings are the current ones; every
// other one, and that one too when it cannot be adopted, is ended. Other processes of the
// client's program are left alone. The adopted client stays on trial until the supervisor sees
// its tunnel up (Hosting::adopted).
void adopt_leftover_client(AppState& state);

// At start-up, before any check-up: a check-up's trial client left by an earlier run (one killed
// mid-check-up by a build that did not tie the trial to itself) holds the tunnel's name on frps,
// and a new trial or hosting would be refused for it ("proxy already exists"). Every process
// started exactly as start_trial_client starts it is ended, and the trial's files (the token is
// in one) are removed.
void end_leftover_trials();

}  // namespace qm
