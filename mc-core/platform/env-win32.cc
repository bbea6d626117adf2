#include "mc-core/platform/env.h"

#include <windows.h>

#include "mc-core/platform/text-win32.h"

namespace qm::platform {

std::optional<std::string> env_var(const char* name) {
  std::wstring wide_name = to_utf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty variable also yields 0, so the last error tells it from a missing one; clearing it
    // first keeps a stale ERROR_ENVVAR_NOT_FOUND from deciding.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success n leaves the terminator out: a 300-character value gives 301 on the first pass,
    // then 300 in a buffer of 301.
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
  if (!is_valid_utf16(value)) return std::nullopt;
  return to_utf8(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A cut path returns the full buffer size, so only a smaller n means the path is whole.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    if (buffer.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> launcher_data_root() { return env_var("APPDATA"); }

// The data directory then lies under the working folder, as the defaults say.
std::optional<std::filesystem::path> user_data_root() { return std::nullopt; }

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(to_utf16(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::string path_to_utf8_forward_slashes(const std::filesystem::path& path) {
  std::string text = path_to_utf8(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace qm::platform
