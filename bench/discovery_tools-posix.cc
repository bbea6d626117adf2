/*
 * Starts pgrep and ss one after the other and ignores their output, since only the time counts.
 */
#include "discovery_tools.h"
#include "platform/process.h"

namespace qm::bench {

const char* usual_tools() { return "pgrep -x java and ss"; }

void run_usual_tools() {
  platform::run_and_capture("pgrep", {"-x", "java"});
  platform::run_and_capture("ss", {"-ltnpH"});
}

}  // namespace qm::bench
