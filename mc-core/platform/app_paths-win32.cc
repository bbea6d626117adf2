#include "mc-core/platform/app_paths.h"

#include <windows.h>

#include <string>

#include "mc-core/platform/text-win32.h"

namespace qm::platform {
namespace {

// The key's default value, expanded; nothing when the key or the value is not there.
std::optional<std::wstring> default_value(HKEY root, const std::wstring& subkey, REGSAM view) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> out;
  DWORD bytes = 0;
  // REG_EXPAND_SZ values come back expanded, as REG_SZ.
  constexpr DWORD kFlags = RRF_RT_REG_SZ;
  if (::RegGetValueW(key, nullptr, nullptr, kFlags, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes > 0) {
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegGetValueW(key, nullptr, nullptr, kFlags, nullptr, text.data(), &bytes) == ERROR_SUCCESS) {
      text.resize(wcsnlen(text.c_str(), text.size()));
      out = std::move(text);
    }
  }
  ::RegCloseKey(key);
  return out;
}

// Installers write the path bare or in quotes.
std::wstring unquoted(std::wstring text) {
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.pop_back();
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::optional<std::filesystem::path> registered_program(std::string_view file_name) {
  const std::wstring subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + to_utf16(file_name);
  struct Place {
    HKEY root;
    REGSAM view;
  };
  // A 32-bit installer writes the machine's entry into the 32-bit view of the registry.
  const Place places[] = {
      {HKEY_CURRENT_USER, 0}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
  for (const Place& place : places) {
    std::optional<std::wstring> value = default_value(place.root, subkey, place.view);
    if (!value) continue;
    std::filesystem::path program(unquoted(*value));
    std::error_code ec;
    if (program.is_absolute() && std::filesystem::is_regular_file(program, ec)) return program;
  }
  return std::nullopt;
}

}  // namespace qm::platform
