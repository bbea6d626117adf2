// Windows: the system's own tables (a process snapshot and the extended TCP tables). Starting
// `tasklist` and `netstat` instead would flash console windows every pass and read text that
// some Windows languages translate; their text rules remain as the fallback when a table call
// fails.
#include "platform/proctable-win32.h"

#include <tlhelp32.h>

#include "platform/process.h"
#include "platform/proctable.h"
#include "platform/text-win32.h"
#include "windows_tables.h"

namespace qm::platform {
namespace {

// GetExtendedTcpTable's answer for one address family, in a buffer of the size it asks for.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size + 4096);  // the table may grow between the calls
  }
  return std::nullopt;
}

// The program of a process and when it started, through a handle that only queries.
struct ProcessFacts {
  std::filesystem::path program;
  uint64_t started = 0;
};

std::optional<ProcessFacts> facts_of(DWORD id) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (h == nullptr) return std::nullopt;  // the idle and system processes, or another user's
  // An ended process stays open while anybody holds a handle to it: it no longer runs.
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code) || code != STILL_ACTIVE) {
    CloseHandle(h);
    return std::nullopt;
  }
  std::wstring path(MAX_PATH, L'\0');
  std::optional<ProcessFacts> facts;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(h, 0, path.data(), &size)) {
      path.resize(size);
      facts = ProcessFacts{std::filesystem::path(path)};
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    path.resize(path.size() * 4);
  }
  FILETIME created, ended, kernel, user;
  if (facts && GetProcessTimes(h, &created, &ended, &kernel, &user))
    facts->started = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  CloseHandle(h);
  return facts;
}

template <class Table>
std::vector<ListeningRow> rows_of(const Table& table) {
  std::vector<ListeningRow> rows;
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const auto& row = table.table[i];
    if (row.dwState != MIB_TCP_STATE_LISTEN) continue;
    rows.push_back({row.dwOwningPid, ntohs(static_cast<u_short>(row.dwLocalPort))});
  }
  return rows;
}

}  // namespace

std::set<uint32_t> java_ids_among(const std::vector<ProcessRow>& processes) {
  std::set<uint32_t> ids;
  for (const ProcessRow& p : processes)
    for (const char* image : kJavaImageNames)
      if (same_image_name(p.image, image)) ids.insert(p.id);
  return ids;
}

std::vector<ListeningRow> listening_rows(const MIB_TCPTABLE_OWNER_PID& table) { return rows_of(table); }
std::vector<ListeningRow> listening_rows(const MIB_TCP6TABLE_OWNER_PID& table) { return rows_of(table); }

std::set<uint16_t> ports_owned_by(const std::vector<ListeningRow>& rows, const std::set<uint32_t>& owners) {
  std::set<uint16_t> ports;
  for (const ListeningRow& row : rows)
    if (owners.count(row.owner)) ports.insert(row.port);
  return ports;
}

std::optional<std::vector<ProcessRow>> process_snapshot() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<ProcessRow> rows;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    rows.push_back({entry.th32ProcessID, to_utf8(entry.szExeFile)});
  CloseHandle(snapshot);
  return rows;
}

std::optional<std::vector<ListeningRow>> listening_sockets() {
  auto v4 = tcp_table(AF_INET);
  auto v6 = tcp_table(AF_INET6);
  if (!v4 || !v6) return std::nullopt;
  std::vector<ListeningRow> rows = listening_rows(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data()));
  for (const ListeningRow& row : listening_rows(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data())))
    rows.push_back(row);
  return rows;
}

std::set<uint32_t> java_ids_from(const std::optional<std::vector<ProcessRow>>& processes, const CommandRunner& run) {
  if (processes) return java_ids_among(*processes);
  return java_ids_from_tasklist(run);
}

std::set<uint16_t> ports_from(const std::optional<std::vector<ListeningRow>>& sockets, const std::set<uint32_t>& owners,
                              const CommandRunner& run) {
  if (sockets) return ports_owned_by(*sockets, owners);
  return listening_ports_from_netstat(run, owners);
}

std::set<uint32_t> java_process_ids() { return java_ids_from(process_snapshot(), run_and_capture); }

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> found;
  std::optional<std::vector<ProcessRow>> processes = process_snapshot();
  if (!processes) return found;
  for (const ProcessRow& p : *processes)
    if (std::optional<ProcessFacts> facts = facts_of(p.id)) found.push_back({p.id, std::move(facts->program), facts->started});
  return found;
}

std::optional<std::filesystem::path> program_of(uint32_t process_id) {
  if (std::optional<ProcessFacts> facts = facts_of(process_id)) return std::move(facts->program);
  return std::nullopt;
}

uint32_t own_process_id() { return GetCurrentProcessId(); }

std::optional<uint64_t> process_start_time(uint32_t process_id) {
  std::optional<ProcessFacts> facts = facts_of(process_id);
  if (!facts || facts->started == 0) return std::nullopt;
  return facts->started;
}

std::set<uint16_t> listening_ports_of(const std::set<uint32_t>& process_ids) {
  if (process_ids.empty()) return {};
  return ports_from(listening_sockets(), process_ids, run_and_capture);
}

}  // namespace qm::platform
