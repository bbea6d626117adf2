/*
 * Does the same jobs through Winsock and the Win32 API, with names and values crossing from UTF-8
 * to UTF-16 and back at the system calls. A listener keeps its socket only after bind, listen and
 * the port lookup have all worked. Process checks open a handle by id and close it again before
 * they return.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/text-win32.h"
#include "support.h"

namespace qm::test {

Listener::Listener(int backlog) {
  // Winsock must be started in this process; starting it once more is harmless.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  // The no-inherit flag keeps child processes from holding the listening port open after the
  // listener is gone.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return;
  }
  handle_ = static_cast<platform::NativeHandle>(s);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (handle_ != platform::kNoHandle) closesocket(static_cast<SOCKET>(handle_));
}

std::optional<platform::TcpStream> Listener::accept_within(std::chrono::milliseconds wait) {
  SOCKET s = static_cast<SOCKET>(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // The time is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>(wait.count() % 1000 * 1000)};
  if (select(0, &readable, nullptr, nullptr, &tv) != 1) return std::nullopt;
  SOCKET c = accept(s, nullptr, nullptr);
  if (c == INVALID_SOCKET) return std::nullopt;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return platform::TcpStream(static_cast<platform::NativeHandle>(c));
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wide = platform::to_utf16(name);
  // A null value removes the variable. The temporary UTF-16 text lives until the end of this full
  // expression, so its pointer is valid throughout the call.
  SetEnvironmentVariableW(wide.c_str(), value ? platform::to_utf16(*value).c_str() : nullptr);
}

void set_env_ill_formed(const std::string& name) {
  // 0xD800 is the first half of a surrogate pair; with no second half after it, the text is
  // invalid UTF-16.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  SetEnvironmentVariableW(platform::to_utf16(name).c_str(), lone_surrogate);
}

std::vector<std::string> program_arguments(int, char**) {
  // main's own arguments are in the ANSI code page; the wide command line has them all.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(platform::to_utf8(wide[i]));
  // The pointer array and its strings are one allocation, so a single free releases them, after
  // the loop has copied each one.
  LocalFree(wide);
  return out;
}

int process_id_of_self() { return static_cast<int>(GetCurrentProcessId()); }

bool process_alive(int id) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return false;
  // An ended process can still be opened while someone holds a handle to it, so opening proves
  // nothing. A zero wait times out only while the process runs.
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

void kill_process(int id) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return;
  TerminateProcess(h, 9);
  CloseHandle(h);
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function, and Windows' own does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string program_file_name(const std::string& stem) { return stem + ".exe"; }

}  // namespace qm::test
