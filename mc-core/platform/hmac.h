// HMAC-SHA-256, per library: OpenSSL's libcrypto on Linux, BCrypt on Windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace qm::platform {

// The keyed digest of `message` under `key` (any length). A library that cannot give it is a
// fatal error: it ends the process.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// The same in lower-case hexadecimal, as it travels in a header.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace qm::platform
