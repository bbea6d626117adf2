#include "mc-core/base/system_text.h"

namespace qm {
namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps a long input from overflowing: for a port, "65536" fails at
    // its fifth digit, and further digits are not read.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

}  // namespace

std::optional<uint32_t> parse_decimal_u32(std::string_view text) { return parse_decimal<uint32_t>(text, 4294967295u); }
std::optional<uint16_t> parse_decimal_u16(std::string_view text) { return parse_decimal<uint16_t>(text, 65535u); }

bool same_image_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace qm
