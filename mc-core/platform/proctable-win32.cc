// Windows: `tasklist` and `netstat`, read with the text rules of windows_tables.
#include "platform/proctable.h"
#include "platform/process.h"
#include "windows_tables.h"

namespace qm::platform {

std::set<uint32_t> java_process_ids() { return java_ids_from_tasklist(run_and_capture); }

std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids) {
  return listening_ports_from_netstat(run_and_capture, process_ids);
}

}  // namespace qm::platform
