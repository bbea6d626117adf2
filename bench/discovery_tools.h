// The command-line tools a program would otherwise start for the Java processes and their
// listening ports, and the shortest walk of the system's own tables that gives the same, per
// platform (discovery_tools-posix.cc, discovery_tools-win32.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace qm::bench {

// What they are, for the figures: "pgrep -x java and ss", or "tasklist twice and netstat".
const char* usual_tools();
// Starts them once, as a pass of discovery would, and reads what they print.
void run_usual_tools();

// The listening TCP ports (of this account) of the processes whose program is named java or
// javaw, by the fewest system calls this bench knows, written apart from the program's own
// code so that it can be the program's floor; nothing where the bench has no such walk.
std::optional<std::set<uint16_t>> minimal_java_ports();
// The account the bench runs as (a player's, or root's), where the walk has one.
unsigned account_id();

}  // namespace qm::bench
