#include "mc-core/platform/sha256.h"

namespace qm::platform {

Sha256Digest sha256(std::string_view data) {
  Sha256Hasher hasher;
  hasher.update(data);
  return hasher.finish();
}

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
