// UTF-8 and the UTF-16 of Windows' wide-character calls, for the Win32 backends only.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// Valid text converts without loss either way; ill-formed sequences (invalid UTF-8, unpaired
// surrogates) become U+FFFD.
std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// True when the UTF-16 holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view utf16);

}  // namespace qm::platform
