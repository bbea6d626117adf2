#include "mc-core/platform/text-win32.h"

#include <windows.h>

namespace qm::platform {

std::wstring to_utf16(std::string_view utf8) {
  // The Win32 call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS an ill-formed sequence becomes U+FFFD.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool is_valid_utf16(std::wstring_view utf16) {
  for (size_t i = 0; i < utf16.size(); ++i) {
    wchar_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // D83D DE00 is a pair and both units are passed over; D83D before 0041, or at the very end,
      // fails.
      if (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace qm::platform
