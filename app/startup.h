// Start-up: settings, the one AppState, the shell with its commands, and the supervisor thread.
#pragma once

#include <string>

#include "app/shell.h"
#include "app/supervisor.h"

namespace qm {

// Starts the one supervisor thread, detached; it is never joined.
void start_supervisor_thread(AppState& state, EventSink& events, SupervisorDeps deps);

// Loads the settings, builds the AppState (hosting off, with the notice of any settings file
// that could not be read), registers it, the command dispatcher and the set-up step with the
// shell and runs the shell. Returns the shell's exit code.
int run(Shell& shell, SupervisorDeps deps = system_supervisor_deps());

}  // namespace qm
