// Windows: the system's own tables (a process snapshot and the extended TCP tables). Starting
// `tasklist` and `netstat` instead would flash console windows every pass and read text that
// some Windows languages translate; their text rules remain as the fallback when a table call
// fails.
#include "mc-core/platform/proctable-win32.h"

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <memory>

#include "mc-core/platform/command_line.h"
#include "mc-core/platform/env.h"
#include "mc-core/platform/process.h"
#include "mc-core/platform/proctable.h"
#include "mc-core/platform/text-win32.h"
#include "mc-core/platform/windows_tables.h"

namespace qm::platform {
namespace {

// GetExtendedTcpTable's answer for one address family, in a buffer of the size it asks for.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  // The call takes the buffer's capacity in `size` and, when that is too small, leaves the needed
  // size there. Eight tries bound the race with a table that keeps growing. The buffer that is
  // returned may be longer than the table, so readers go by its dwNumEntries.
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
  // Stays 0 when the times could not be read; process_start_time turns that into nothing.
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
    // Counts characters, not bytes: the capacity on the way in, the path's length without its
    // terminator on the way out. The resize after success therefore trims the string to the path
    // alone.
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(h, 0, path.data(), &size)) {
      path.resize(size);
      facts = ProcessFacts{std::filesystem::path(path)};
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    // The four tries use 260, 1040, 4160 and 16640 characters.
    path.resize(path.size() * 4);
  }
  FILETIME created, ended, kernel, user;
  // Creation time comes as two 32-bit halves, joined here into one number that grows with time.
  // When this call fails the program is still returned, with `started` left at 0.
  if (facts && GetProcessTimes(h, &created, &ended, &kernel, &user))
    facts->started = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  CloseHandle(h);
  return facts;
}

// The user named by a process's token, as the bytes of its SID.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  // Asked without a buffer, the call only reports the size needed. A size still 0 afterwards means
  // it failed for another reason, and no SID is returned.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::optional<std::vector<unsigned char>> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The SID lies inside `buffer`, so its bytes are copied out before the buffer goes. As plain
    // bytes, two users can be compared with ==.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (IsValidSid(user)) {
      auto* bytes = static_cast<unsigned char*>(user);
      sid.emplace(bytes, bytes + GetLengthSid(user));
    }
  }
  CloseHandle(token);
  return sid;
}

// NtQueryInformationProcess, found at run time as Microsoft advises for it (the program imports
// no ntdll.dll of its own).
using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
QueryInformationProcess query_information_process() {
  // Looked up once, on the first call; null when ntdll.dll exports no such function, which
  // command_line_text reports as `unsupported`.
  static const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line a process was started with, as the system keeps it; `unsupported` when the
// system has no such query (Windows before 8.1, wine 8.0).
std::optional<std::wstring> command_line_text(DWORD id, bool& unsupported) {
  constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
  constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
  QueryInformationProcess query = query_information_process();
  unsupported = query == nullptr;
  if (unsupported) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (h == nullptr) return std::nullopt;
  std::optional<std::wstring> line;
  ULONG size = 4096;
  for (int attempt = 0; attempt < 4 && !line; ++attempt) {
    // A UNICODE_STRING followed by its characters, in one buffer of the size the call asks for.
    auto buffer = std::make_unique<UNICODE_STRING[]>(size / sizeof(UNICODE_STRING) + 1);
    // Starts at 0 so that a failure which reports no size ends the loop instead of repeating the
    // same query.
    ULONG needed = 0;
    NTSTATUS rc = query(h, kProcessCommandLineInformation, buffer.get(), size, &needed);
    if (rc >= 0) {
      // Length counts bytes: a line of 10 characters has Length 20. Buffer points into this try's
      // own allocation, so the text must be copied before the iteration ends.
      line.emplace(buffer[0].Buffer, buffer[0].Length / sizeof(wchar_t));
    } else if (needed > size) {
      size = needed;
    } else {
      // Only these two statuses mean that the query itself is missing. Any other failure leaves
      // `unsupported` false, and process_started_as then answers false rather than nothing.
      unsupported = rc == kInvalidInfoClass || rc == kNotImplemented;
      break;
    }
  }
  CloseHandle(h);
  return line;
}

// The command line from the process's own memory, where the system keeps it in the parameters
// its process environment block points to (winternl.h: PEB, RTL_USER_PROCESS_PARAMETERS).
// The way that works where ProcessCommandLineInformation is not known (wine 8.0).
std::optional<std::wstring> command_line_from_memory(DWORD id) {
  QueryInformationProcess query = query_information_process();
  if (!query) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  if (h == nullptr) return std::nullopt;
  std::optional<std::wstring> line;
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T got = 0;
  if (query(h, ProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0 && basic.PebBaseAddress &&
      ReadProcessMemory(h, basic.PebBaseAddress, &peb, sizeof peb, &got) && peb.ProcessParameters &&
      ReadProcessMemory(h, peb.ProcessParameters, &parameters, sizeof parameters, &got)) {
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (text.empty() ||
        ReadProcessMemory(h, parameters.CommandLine.Buffer, text.data(), text.size() * sizeof(wchar_t), &got))
      line = std::move(text);
  }
  CloseHandle(h);
  return line;
}

// A command line split as the C runtime of the started program splits it.
std::vector<std::string> split_command_line(const std::wstring& line) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* parts = line.empty() ? nullptr : CommandLineToArgvW(line.c_str(), &count);
  if (!parts) return args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(parts[i]));
  LocalFree(parts);
  return args;
}

// Works for the IPv4 and IPv6 tables alike because both name these fields the same.
template <class Table>
std::vector<ListeningRow> rows_of(const Table& table) {
  std::vector<ListeningRow> rows;
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const auto& row = table.table[i];
    if (row.dwState != MIB_TCP_STATE_LISTEN) continue;
    // The port sits in the low 16 bits in network byte order: port 8080 (0x1F90) reads as 0x901F
    // here until ntohs swaps it.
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

// A port held on both IPv4 and IPv6 comes out once, since the result is a set.
std::set<uint16_t> ports_owned_by(const std::vector<ListeningRow>& rows, const std::set<uint32_t>& owners) {
  std::set<uint16_t> ports;
  for (const ListeningRow& row : rows)
    if (owners.count(row.owner)) ports.insert(row.port);
  return ports;
}

// One foreign socket settles the answer at once. Otherwise an unnamed owner outweighs our own:
// owners 0 and ours give unknown, ours alone this_account, no matching row nobody. `own` is asked
// only about non-zero owners of this very port.
PortHolder holder_among(const std::vector<ListeningRow>& rows, uint16_t port,
                        const std::function<bool(uint32_t)>& own) {
  bool mine = false, unnamed = false;
  for (const ListeningRow& row : rows) {
    if (row.port != port) continue;
    if (row.owner == 0)
      unnamed = true;
    else if (own(row.owner))
      mine = true;
    else
      return PortHolder::another_account;
  }
  return unnamed ? PortHolder::unknown : mine ? PortHolder::this_account : PortHolder::nobody;
}

bool runs_as_this_user(uint32_t process_id) {
  // This program's own user is read on the first call and kept for later ones.
  static const std::optional<std::vector<unsigned char>> self = token_user(GetCurrentProcess());
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (h == nullptr) return false;
  std::optional<std::vector<unsigned char>> user = token_user(h);
  CloseHandle(h);
  return self && user && *self == *user;
}

std::optional<std::vector<ProcessRow>> process_snapshot() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<ProcessRow> rows;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    rows.push_back({entry.th32ProcessID, to_utf8(entry.szExeFile)});
  CloseHandle(snapshot);
  return rows;
}

std::optional<std::vector<ListeningRow>> listening_sockets() {
  auto v4 = tcp_table(AF_INET);
  auto v6 = tcp_table(AF_INET6);
  // Both families are required: with one missing, a port held only there would look free.
  if (!v4 || !v6) return std::nullopt;
  std::vector<ListeningRow> rows = listening_rows(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data()));
  for (const ListeningRow& row : listening_rows(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data())))
    rows.push_back(row);
  return rows;
}

// An empty snapshot still counts as read; only a missing one runs the tool.
std::set<uint32_t> java_ids_from(const std::optional<std::vector<ProcessRow>>& processes, const ToolRunner& run) {
  if (processes) return java_ids_among(*processes);
  return java_ids_from_tasklist(run);
}

std::set<uint16_t> ports_from(const std::optional<std::vector<ListeningRow>>& sockets, const std::set<uint32_t>& owners,
                              const ToolRunner& run) {
  if (sockets) return ports_owned_by(*sockets, owners);
  return listening_ports_from_netstat(run, owners);
}

std::set<uint32_t> java_process_ids() { return java_ids_from(process_snapshot(), run_and_capture); }

std::vector<std::vector<std::string>> own_java_command_lines() {
  std::vector<std::vector<std::string>> lines;
  std::optional<std::vector<ProcessRow>> processes = process_snapshot();
  if (!processes) return lines;
  for (uint32_t id : java_ids_among(*processes)) {
    if (!runs_as_this_user(id)) continue;
    bool unsupported = false;
    std::optional<std::wstring> line = command_line_text(id, unsupported);
    if (!line && unsupported) line = command_line_from_memory(id);
    if (line && !line->empty()) lines.push_back(split_command_line(*line));
  }
  return lines;
}

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> found;
  std::optional<std::vector<ProcessRow>> processes = process_snapshot();
  if (!processes) return found;
  // Each process is opened in turn, so those that ended since the snapshot or cannot be opened
  // drop out here.
  for (const ProcessRow& p : *processes)
    if (std::optional<ProcessFacts> facts = facts_of(p.id))
      found.push_back({p.id, std::move(facts->program), facts->started});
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
  // With no owners the answer is known, so neither the tables nor netstat are consulted.
  if (process_ids.empty()) return {};
  return ports_from(listening_sockets(), process_ids, run_and_capture);
}

PortHolder listening_port_holder(uint16_t port) {
  std::optional<std::vector<ListeningRow>> rows = listening_sockets();
  // Unlike listening_ports_of, this has no netstat fallback: unreadable tables give unknown, not
  // nobody.
  if (!rows) return PortHolder::unknown;
  return holder_among(*rows, port, runs_as_this_user);
}

std::optional<bool> process_started_as(uint32_t process_id, const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
  bool unsupported = false;
  std::optional<std::wstring> line = command_line_text(process_id, unsupported);
  // Must come before the comparison, where a missing line means false: "cannot be told" and "not
  // started so" are different answers.
  if (unsupported) return std::nullopt;
  return line && to_utf8(*line) == windows_command_line(path_to_utf8(program), args);
}

bool process_runs_file(uint32_t process_id, const std::filesystem::path& file) {
  std::optional<std::filesystem::path> program = program_of(process_id);
  if (!program) return false;
  std::error_code ec;
  // Compares the files rather than the spelling of their paths, so two names for one file match. A
  // path that cannot be examined sets `ec` and gives false.
  return std::filesystem::equivalent(*program, file, ec) && !ec;
}

}  // namespace qm::platform
