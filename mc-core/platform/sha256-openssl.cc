/*
 * Computes SHA-256 through OpenSSL's EVP interface. Each hasher owns one digest context, which the
 * constructor initialises, update feeds, and finish reads and then initialises again. A failed
 * call prints its name to stderr and aborts.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "platform/sha256.h"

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
  // The library reports how many bytes it wrote; anything but the full 32 counts as a failure.
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size())
    hasher_failed("EVP_DigestFinal_ex");
  // A finalised context takes no more data until it is initialised again, so this is what lets one
  // hasher serve several messages.
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) hasher_failed("EVP_DigestInit_ex");
  return digest;
}
}  // namespace qm::platform
