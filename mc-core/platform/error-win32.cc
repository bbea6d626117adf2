#include "mc-core/platform/error.h"

#include <winsock2.h>
#include <windows.h>

#include "mc-core/platform/text-win32.h"

namespace qm::platform {
namespace {

// GetLastError() and WSAGetLastError() share one number space; WinHTTP's numbers are in it
// too, but their texts live in winhttp.dll.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override { return os_error_text(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_BAD_EXE_FORMAT:
      case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        return std::errc::executable_format_error;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_WRITE_PROTECT:
        return std::errc::read_only_file_system;
      case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::filename_too_long;
      case WAIT_TIMEOUT:
      case ERROR_TIMEOUT:
      case WSAETIMEDOUT:
        return std::errc::timed_out;
      case WSAECONNREFUSED:
        return std::errc::connection_refused;
      case ERROR_NOT_SUPPORTED:
        return std::errc::not_supported;
      case WSAECONNRESET:
        return std::errc::connection_reset;
      case WSAENETUNREACH:
        return std::errc::network_unreachable;
      case WSAEHOSTUNREACH:
        return std::errc::host_unreachable;
      case WSAEAFNOSUPPORT:
        return std::errc::address_family_not_supported;
      case WSAEADDRNOTAVAIL:
        return std::errc::address_not_available;
      default:
        return std::error_condition(code, *this);
    }
  }
};

std::string from_module(DWORD flags, HMODULE module, int code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer through the text
  // argument, hence the cast; IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are passed.
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                           static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return {};
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) view.remove_suffix(1);
  // The view points into the system's buffer, so the text is copied out before LocalFree.
  std::string out = to_utf8(view);
  LocalFree(text);
  return out;
}

}  // namespace

const std::error_category& os_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static const Win32Category category;
  return category;
}

std::string os_error_text(int code) {
  std::string text = from_module(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  // GetModuleHandleW finds winhttp.dll only when it is already loaded and adds no reference, so
  // there is nothing to release.
  if (text.empty())
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll"))
      text = from_module(FORMAT_MESSAGE_FROM_HMODULE, winhttp, code);
  return text.empty() ? "Unknown error " + std::to_string(code) : text;
}

Error os_error(int code) { return Error{os_error_text(code), std::error_code(code, os_category())}; }

// winerror.h's ERROR_VIRUS_INFECTED and ERROR_VIRUS_DELETED, which mingw-w64's headers lack.
constexpr int kVirusInfected = 225;
constexpr int kVirusDeleted = 226;

bool is_security_software_error(const std::error_code& code) {
  return code.category() == os_category() && (code.value() == kVirusInfected || code.value() == kVirusDeleted);
}

}  // namespace qm::platform
