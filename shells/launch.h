// The program from its entry point on: which shell shows the page, one running copy per
// player, then start-up.
#pragma once

namespace qm {

// Returns the exit code: the shell's when this start runs the program; 0 when another copy
// runs and was brought to the front; 1 when it runs but could not be reached; 2 when the
// shell asked for is unknown.
int launch(bool automation);

// What the installer and the uninstaller run before they replace or remove the program: the
// running copy, if any, is asked to end (as a second start reaches it) and waited for. 0 when
// no copy runs any more; 1, with the reason on the standard error stream, when one still does.
int end_running_copy_now();

}  // namespace qm
