#include "bench/discovery_tools.h"
#include "mc-core/platform/process.h"
#include "mc-core/platform/windows_tables.h"

namespace qm::bench {

const char* usual_tools() { return "tasklist twice and netstat"; }

// What discovery did before it read the tables: the text rules with the tools' output.
void run_usual_tools() {
  listening_ports_from_netstat(platform::run_and_capture, java_ids_from_tasklist(platform::run_and_capture));
}

std::optional<std::set<uint16_t>> minimal_java_ports() { return std::nullopt; }
unsigned account_id() { return 0; }

}  // namespace qm::bench
