#include "mc-core/platform/notice.h"

#include <cstdio>

#include <windows.h>

#include "mc-core/platform/text-win32.h"

namespace qm::platform {

void tell_player(const std::string& line) {
  // A desktop program gets no standard error unless whoever started it handed one on.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "quillmarsh-mc: %s\n", line.c_str());
    std::fflush(stderr);
    return;
  }
  ::MessageBoxW(nullptr, to_utf16(line).c_str(), L"quillmarsh MC", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

}  // namespace qm::platform
