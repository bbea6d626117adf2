#include "mc-core/base/unicode.h"

#include <algorithm>
#include <iterator>
#include <utf8.h>

namespace qm {
namespace {

struct UpperRange {
  char32_t first, last;
  int stride, offset;
};
struct UpperSpecial {
  char32_t from;
  char32_t to[3];
};
#include "mc-core/base/unicode-upper-table.inc"

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::string valid;
  valid.reserve(bytes.size());
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(valid), 0xFFFD);
  std::u32string out;
  out.reserve(valid.size());
  // The unchecked decoder is enough here because the invalid sequences were replaced just before.
  utf8::unchecked::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  utf8::unchecked::utf32to8(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

std::u32string to_upper_full(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? c - 32 : c);
      continue;
    }
    // Binary search, so the table must be sorted by from. A match here wins over a range that also
    // covers c.
    auto special = std::lower_bound(std::begin(kUpperSpecials), std::end(kUpperSpecials), c,
                                    [](const UpperSpecial& s, char32_t v) { return s.from < v; });
    if (special != std::end(kUpperSpecials) && special->from == c) {
      for (char32_t u : special->to)
        if (u != 0) out.push_back(u);
      continue;
    }
    // Finds the first range that starts after c, so only the one before it can hold c. With first
    // 0x101 and stride 2, 0x103 is mapped, while 0x102 falls between the steps and is kept.
    auto range = std::upper_bound(std::begin(kUpperRanges), std::end(kUpperRanges), c,
                                  [](char32_t v, const UpperRange& r) { return v < r.first; });
    if (range != std::begin(kUpperRanges)) {
      --range;
      if (c <= range->last && (c - range->first) % range->stride == 0) {
        out.push_back(static_cast<char32_t>(static_cast<int>(c) + range->offset));
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string trim_white_space(std::string_view utf8) {
  // Invalid bytes inside the text come back as U+FFFD, even when there is nothing to trim.
  std::u32string text = decode_utf8_lossy(utf8);
  size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return encode_utf8(std::u32string_view(text).substr(begin, end - begin));
}

}  // namespace qm
