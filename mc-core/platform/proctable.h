// The running Java processes and their listening TCP ports, per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::platform {

// Processes whose program is Java ("java" or "javaw"; on Windows "javaw.exe" or "java.exe").
std::set<uint32_t> java_process_ids();

// The arguments of each running Java process of this program's own account, as it was started
// (the program first). Processes of other accounts, and one whose arguments the system does not
// let this program read, are left out.
std::vector<std::vector<std::string>> own_java_command_lines();

// Local ports of listening TCP sockets owned by one of the given processes (on Linux only the
// sockets of this program's own account: a socket handed over by another account stays its).
std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids);

// Whose listening TCP sockets hold a local port (every address of both families counts).
enum class PortHolder {
  nobody,           // nothing listens there
  this_account,     // every listening socket there belongs to this program's own account
  another_account,  // one of them at least belongs to another account
  unknown,          // the system names no owner (wine 8.0 gives every socket the process 0)
};
PortHolder listening_port_holder(uint16_t port);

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

// Whether the running process was started exactly as start_process starts `program` with
// `args`: on Linux its argument vector is the program's path and then `args`; on Windows its
// command line is the one windows_command_line writes for them. Nothing where the system keeps
// no process's command line for others to read (wine 8.0 knows no ProcessCommandLineInformation);
// false for a process that cannot be asked.
std::optional<bool> process_started_as(uint32_t process_id, const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

// True when the running process's program is the file at `file` now: on Linux the same device
// and inode, and not a file removed since; on Windows, where a running program's file can be
// neither overwritten nor deleted, its path.
bool process_runs_file(uint32_t process_id, const std::filesystem::path& file);

// This process's id, and when a running process started (ProcessEntry's unit): together they
// name a process, since an id may be used again once its process has ended. Nothing when no
// process of that id runs.
uint32_t own_process_id();
std::optional<uint64_t> process_start_time(uint32_t process_id);

}  // namespace qm::platform
