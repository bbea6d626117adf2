#include "mc-core/platform/opener.h"

#include "mc-core/platform/error.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace qm::platform {

Status open_in_browser(const std::filesystem::path& page_file, std::chrono::milliseconds) {
  // ShellExecuteW may hand the address on through COM; the shell wants an apartment on the
  // calling thread. A thread that has one already keeps it.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::error_code ec;
  std::wstring wide = std::filesystem::absolute(page_file, ec).wstring();
  // The association of .html runs the default browser; it returns at once.
  auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (rc > 32) return ok_status();
  // ShellExecuteW's own codes below 33 are error numbers of the system (ERROR_FILE_NOT_FOUND,
  // ERROR_NO_ASSOCIATION, ...) or SE_ERR_* values with the same meaning.
  DWORD code = static_cast<DWORD>(rc);
  return Error{"ShellExecuteW 无法打开控制页（错误码 " + std::to_string(code) + "）"};
}

}  // namespace qm::platform
