// The pieces of the Windows process table backend, apart so that tests can hand them tables
// of their own: under wine 8.0 every owner in the TCP table is process 0, so the joining of
// processes and ports cannot be shown on the system's own tables there.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mc-core/platform/proctable.h"
#include "mc-core/platform/windows_tables.h"

namespace qm::platform {

struct ProcessRow {
  uint32_t id;
  std::string image;  // the program's file name, e.g. "javaw.exe"
};

struct ListeningRow {
  uint32_t owner;
  uint16_t port;
};

// The processes whose image is "javaw.exe" or "java.exe" (without case).
std::set<uint32_t> java_ids_among(const std::vector<ProcessRow>& processes);

// The rows of GetExtendedTcpTable's TCP_TABLE_OWNER_PID_LISTENER answers that are listening.
std::vector<ListeningRow> listening_rows(const MIB_TCPTABLE_OWNER_PID& table);
std::vector<ListeningRow> listening_rows(const MIB_TCP6TABLE_OWNER_PID& table);

// Local ports of the rows whose owner is one of the processes.
std::set<uint16_t> ports_owned_by(const std::vector<ListeningRow>& rows, const std::set<uint32_t>& owners);

// Whose sockets among the rows hold `port`; `own` tells whether a process belongs to this
// program's account. An owner 0 is no process (wine 8.0 gives it to every socket): unknown.
PortHolder holder_among(const std::vector<ListeningRow>& rows, uint16_t port, const std::function<bool(uint32_t)>& own);

// True when the process's token names the same user as this program's; false when the process
// cannot be asked (another account's, or gone).
bool runs_as_this_user(uint32_t process_id);

// The system's tables; nothing when the call fails.
std::optional<std::vector<ProcessRow>> process_snapshot();
std::optional<std::vector<ListeningRow>> listening_sockets();

// What java_process_ids and listening_ports_of give for the tables read: a table that could not
// be read is made up for by the text of `tasklist` or `netstat`, run through `run`.
std::set<uint32_t> java_ids_from(const std::optional<std::vector<ProcessRow>>& processes, const ToolRunner& run);
std::set<uint16_t> ports_from(const std::optional<std::vector<ListeningRow>>& sockets, const std::set<uint32_t>& owners,
                              const ToolRunner& run);

}  // namespace qm::platform
