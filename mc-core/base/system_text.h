// Small rules for text that the system hands out, shared by every platform's process table:
// decimal fields (process ids, ports) and program image names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// An optional single "+", then ASCII digits only, within the width.
std::optional<uint32_t> parse_decimal_u32(std::string_view text);
std::optional<uint16_t> parse_decimal_u16(std::string_view text);

// Image names match when they have the same length and equal ASCII letters without case.
bool same_image_name(std::string_view a, std::string_view b);

}  // namespace qm
