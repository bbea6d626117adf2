#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "platform/hmac.h"

namespace qm::platform {

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A key of length zero is valid, but OpenSSL takes a null pointer for it as "no key".
  static const unsigned char kNothing = 0;
  const void* key_bytes = key.empty() ? &kNothing : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length) == nullptr ||
      length != digest.size()) {
    std::fprintf(stderr, "quillmarsh-mc: fatal: HMAC-SHA-256 failed\n");
    std::abort();
  }
  return digest;
}

}  // namespace qm::platform
