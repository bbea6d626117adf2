// Words for the player that the program cannot show on its page, per platform.
#pragma once

#include <string>

namespace qm::platform {

// Writes "quillmarsh-mc: " and the line to the standard error stream. A program of the Windows
// desktop started from the Start menu or the Explorer has no such stream: there the line is
// shown in a message box (and this waits until the player closes it). A stream that goes
// somewhere (a terminal, a file, a pipe, even the null device a caller chose) always wins.
void tell_player(const std::string& line);

// A failure the program does not expect: "fatal: " and the text told as above, then the
// process ends at once, on whichever thread, with nothing unwound.
[[noreturn]] void fatal(const std::string& what);

}  // namespace qm::platform
