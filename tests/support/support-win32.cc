/*
 * Gives the tests their sockets, environment access, process control and file helpers through the
 * Windows API, both on Windows and under wine. Listener and HeldPort each own one socket, stored
 * only when its whole setup has worked. Process helpers take plain ids and open a handle for the
 * length of one call, so an id stays usable between calls but holds nothing alive. Text crosses
 * between UTF-8 and UTF-16 at each call. The header winsock2.h has to stay before windows.h, which
 * may otherwise pull in the older, conflicting winsock.h.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <bcrypt.h>
#include <tlhelp32.h>

#include <cstdio>

#include "mc-core/platform/env.h"
#include "mc-core/platform/error.h"
#include "mc-core/platform/process.h"
#include "mc-core/platform/text-win32.h"
#include "tests/support/support.h"

namespace qm::test {

// A negative `backlog` binds without listening, so the port is taken but refuses connections;
// `port` 0 lets the system choose, and getsockname then tells the number.
Listener::Listener(const std::string& ip, int backlog, uint16_t port, bool share_port) {
  // Winsock must be started in this process; starting it once more is harmless.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  // Without this flag a child started with inherited handles would get the socket too and keep the
  // port taken after release().
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  BOOL yes = TRUE;
  // On Windows SO_REUSEADDR lets a second socket bind a port that is in use, so it is set only
  // when sharing is asked for, and before bind.
  if (share_port) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog >= 0 && listen(s, backlog) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return;
  }
  handle_ = static_cast<platform::NativeHandle>(s);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { release(); }

// Resets the handle so that the destructor, or a second call, does not close a socket value the
// system may have given out again.
void Listener::release() {
  if (handle_ != platform::kNoHandle) closesocket(static_cast<SOCKET>(handle_));
  handle_ = platform::kNoHandle;
}

std::optional<platform::TcpStream> Listener::accept_within(std::chrono::milliseconds wait) {
  SOCKET s = static_cast<SOCKET>(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // select wants seconds and microseconds: 1500 ms becomes 1 and 500 * 1000 = 500000.
  timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>(wait.count() % 1000 * 1000)};
  // Winsock ignores the first argument. A time-out gives 0 and a failure SOCKET_ERROR, and both
  // end as nullopt.
  if (select(0, &readable, nullptr, nullptr, &tv) != 1) return std::nullopt;
  SOCKET c = accept(s, nullptr, nullptr);
  if (c == INVALID_SOCKET) return std::nullopt;
  // accept has no flag for this, so inheritance is switched off afterwards; a child could
  // otherwise hold the connection open after the test has closed it.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return platform::TcpStream(static_cast<platform::NativeHandle>(c));
}

// Under wine the socket is the host's: SO_REUSEADDR reaches the host's socket, where the
// host's frps and node join the port as on Linux.
HeldPort::HeldPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int len = sizeof a;
  // There is no listen: the socket only keeps the number, which port_ then tells.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return;
  }
  handle_ = static_cast<platform::NativeHandle>(s);
  port_ = ntohs(a.sin_port);
}

// The socket held so far is closed first, or its port would stay taken. The check for
// self-assignment keeps the object from closing the very socket it is to keep.
HeldPort& HeldPort::operator=(HeldPort&& other) noexcept {
  if (this != &other) {
    if (handle_ != platform::kNoHandle) closesocket(static_cast<SOCKET>(handle_));
    handle_ = other.handle_;
    port_ = other.port_;
    other.handle_ = platform::kNoHandle;
  }
  return *this;
}

HeldPort::~HeldPort() {
  if (handle_ != platform::kNoHandle) closesocket(static_cast<SOCKET>(handle_));
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wide = platform::to_utf16(name);
  // A null value deletes the variable. The converted text is a temporary that lives until the end
  // of this statement, long enough for the call.
  SetEnvironmentVariableW(wide.c_str(), value ? platform::to_utf16(*value).c_str() : nullptr);
}

void set_env_ill_formed(const std::string& name) {
  // 0xD800 is the first half of a surrogate pair with no second half after it, so the value is not
  // valid UTF-16 and has no UTF-8 form.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  SetEnvironmentVariableW(platform::to_utf16(name).c_str(), lone_surrogate);
}

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wide = platform::to_utf16(name);
  // With no buffer the call gives the size including the terminating null, so 0 means the variable
  // is missing or could not be read.
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring value(n, L'\0');
  // The second call returns the length without the null: for "abc" n is 4 and the value is cut to
  // 3.
  value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), n));
  return platform::to_utf8(value);
}

std::vector<std::string> program_arguments(int, char**) {
  // main's own arguments are in the ANSI code page; the wide command line has them all.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(platform::to_utf8(wide[i]));
  // The array and its strings are one block, freed by one call, so this must come after the last
  // conversion.
  LocalFree(wide);
  return out;
}

int process_id_of_self() { return static_cast<int>(GetCurrentProcessId()); }

// The snapshot covers the threads of the whole system, whatever process id is asked for, hence the
// comparison with the owner. A failed snapshot gives -1.
int threads_of_this_process() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snapshot);
  return n;
}

bool process_alive(int id) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return false;
  // A process object is signalled when the process ends, so a wait of 0 ms that times out means it
  // still runs. Opening it proves nothing by itself, since an ended process can be opened while
  // another handle to it exists.
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

int start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto child = platform::start_process({program, args});
  return child ? child->id() : -1;  // the handle closes here; the process runs on
}

bool process_gone(int id) { return !process_alive(id); }

void kill_process(int id) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return;
  // The process gets exit code 9. The call only starts the ending, so a test that needs it gone
  // has to wait for process_gone.
  TerminateProcess(h, 9);
  CloseHandle(h);
}

bool enter_job_that_ends_its_processes(bool children_may_leave) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);  // never closed: it closes when this process ends
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // When this process ends, its job handle closes with it and the system ends everything left in
  // the job. With BREAKAWAY_OK a child may stay outside, if it is started with the flag that asks
  // for it.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (children_may_leave ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  // The limits are set before this process joins, so it is never in the job without them; children
  // started later belong to the job from the start.
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
         AssignProcessToJobObject(job, GetCurrentProcess());
}

std::vector<int> processes_running(const std::filesystem::path& program) {
  std::vector<int> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // The first right is for reading the program's path, SYNCHRONIZE for the wait below. Processes
    // that do not grant both are passed over.
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (h == nullptr) continue;
    wchar_t path[32768];
    // Goes in as the room in the buffer and comes back as the path's length without the null,
    // which is what the path below is built from.
    DWORD size = 32768;
    bool ours = QueryFullProcessImageNameW(h, 0, path, &size) &&
                std::filesystem::path(std::wstring(path, size)) == program && WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    if (ours) found.push_back(static_cast<int>(entry.th32ProcessID));
  }
  CloseHandle(snapshot);
  return found;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only wine's ntdll exports this function; its presence is the whole test, and it is not called.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void bring_up_desktop() { ::GetDesktopWindow(); }

std::string program_file_name(const std::string& stem) { return stem + ".exe"; }

// No value says that the question does not apply here, which a caller must keep apart from false.
std::optional<bool> leads_its_own_session(int) { return std::nullopt; }

LingeringProgram lingering_program() { return {QM_TEST_HELPER_PROGRAM, {"--helper", "linger"}}; }
LingeringProgram quick_program() { return {QM_TEST_HELPER_PROGRAM, {"--helper", "exit", "0"}}; }

std::vector<std::pair<std::string, Error>> security_software_errors() {
  return {{"ERROR_VIRUS_INFECTED", platform::os_error(225)}, {"ERROR_VIRUS_DELETED", platform::os_error(226)}};
}

Error system_error_of(std::errc condition) {
  // The values of std::errc are errno numbers, not Windows error codes: permission_denied is 13,
  // while ERROR_ACCESS_DENIED is 5. A condition needed with its real Windows code has to get a
  // case here; the others carry the standard library's text.
  switch (condition) {
    case std::errc::executable_format_error:
      return platform::os_error(ERROR_BAD_EXE_FORMAT);
    case std::errc::permission_denied:
      return platform::os_error(ERROR_ACCESS_DENIED);
    case std::errc::no_such_file_or_directory:
      return platform::os_error(ERROR_FILE_NOT_FOUND);
    default:
      return Error{std::make_error_code(condition).message(), std::make_error_code(condition)};
  }
}

bool make_named_pipe(const std::filesystem::path&) { return false; }

std::optional<unsigned> file_mode(const std::filesystem::path&) { return std::nullopt; }

std::string host_path(const std::filesystem::path& path) {
  // wine's own kernel32 tells the Unix name of a Windows path; on Windows a path is its own.
  using UnixName = char* (*)(const wchar_t*);
  // Looked up once and kept. It is null on Windows, where the function does not exist, and the
  // path is then returned as absolute UTF-8.
  static const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (unix_name == nullptr) return platform::path_to_utf8(full);
  char* name = unix_name(full.c_str());
  if (name == nullptr) return platform::path_to_utf8(full);
  std::string out(name);
  // The name was allocated on the process heap for the caller, so it is copied first and then
  // freed here.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32] = {};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The handles depend on each other: the hash is made from the algorithm and is destroyed before
  // the algorithm is closed.
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  // The length goes in as a 32-bit number, so the data must be smaller than 4 GiB. The cast
  // removes const only because the parameter is declared without it; the data is just read.
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  std::string out;
  char pair[3];
  for (unsigned char c : digest) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

}  // namespace qm::test
