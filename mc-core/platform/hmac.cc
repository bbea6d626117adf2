/*
 * Writes each digest byte as two hexadecimal digits, high half first: 0xAF becomes "af".
 */
#include "platform/hmac.h"

namespace qm::platform {

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : hmac_sha256(key, message)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace qm::platform
