// The running Java processes and their listening TCP ports, per platform.
#pragma once

#include <cstdint>
#include <set>

namespace qm::platform {

// Processes whose program is Java ("java" or "javaw"; on Windows "javaw.exe" or "java.exe").
std::set<uint32_t> java_process_ids();

// Local ports of listening TCP sockets owned by one of the given processes.
std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids);

}  // namespace qm::platform
