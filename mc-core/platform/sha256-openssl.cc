#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "mc-core/platform/sha256.h"

namespace qm::platform {
namespace {

[[noreturn]] void hasher_failed(const char* what) {
  std::fprintf(stderr, "quillmarsh-mc: fatal: SHA-256: %s failed\n", what);
  std::abort();
}

}  // namespace

struct Sha256Hasher::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) hasher_failed("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) hasher_failed("EVP_DigestInit_ex");
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) hasher_failed("EVP_DigestUpdate");
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size())
    hasher_failed("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) hasher_failed("EVP_DigestInit_ex");
  return digest;
}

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
