// The running Java processes and their listening TCP ports, per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

namespace qm::platform {

// Processes whose program is Java ("java" or "javaw"; on Windows "javaw.exe" or "java.exe").
std::set<uint32_t> java_process_ids();

// Local ports of listening TCP sockets owned by one of the given processes.
std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids);

// A running process and the file of its program.
struct ProcessEntry {
  uint32_t id = 0;
  std::filesystem::path program;  // absolute, as the system names it
  uint64_t started = 0;           // start time in the system's own unit: only for ordering
};

// The running processes whose program the system names (kernel threads and other users'
// processes may name none and are left out). A program file removed or replaced since the
// process started still gives the path it had.
std::vector<ProcessEntry> running_processes();

// The program of one running process, when the system names it (as running_processes does).
std::optional<std::filesystem::path> program_of(uint32_t process_id);

// This process's id, and when a running process started (ProcessEntry's unit): together they
// name a process, since an id may be used again once its process has ended. Nothing when no
// process of that id runs.
uint32_t own_process_id();
std::optional<uint64_t> process_start_time(uint32_t process_id);

}  // namespace qm::platform
