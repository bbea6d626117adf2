// The few Unicode rules the system needs: white space, lossy decoding, upper-casing.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Unicode's White_Space property (spaces, tabs, line breaks, U+3000 and the rest).
bool is_white_space(char32_t c);

// Decodes UTF-8, replacing every invalid sequence by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

// Unicode's full upper-case mapping ("ß" becomes "SS").
std::u32string to_upper_full(std::u32string_view text);

// Removes White_Space from both ends of a UTF-8 text.
std::string trim_white_space(std::string_view utf8);

}  // namespace qm
