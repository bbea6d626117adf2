// The command-line tools a program would otherwise start for the Java processes and their
// listening ports, per platform (discovery_tools-posix.cc, discovery_tools-win32.cc).
#pragma once

namespace qm::bench {

// What they are, for the figures: "pgrep -x java and ss", or "tasklist twice and netstat".
const char* usual_tools();
// Starts them once, as a pass of discovery would, and reads what they print.
void run_usual_tools();

}  // namespace qm::bench
