// A stand-in for a browser registered under App Paths (msedge.exe, chrome.exe): it writes its
// command line, as the system handed it over, as one UTF-8 line into the file named like itself
// with ".args" added, and ends.
#include <windows.h>

#include <string>

#include "mc-core/platform/text-win32.h"

int wmain() {
  wchar_t own[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  const std::wstring record = std::wstring(own, n) + L".args";
  HANDLE file = ::CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const std::string line = qm::platform::to_utf8(::GetCommandLineW()) + "\n";
  DWORD written = 0;
  bool ok =
      ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
  ::CloseHandle(file);
  return ok ? 0 : 1;
}
