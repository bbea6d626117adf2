#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "mc-core/platform/sha256.h"

namespace qm::platform {
namespace {

[[noreturn]] void hasher_failed(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "quillmarsh-mc: fatal: SHA-256: %s failed (0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

void check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status)) hasher_failed(what, status);
}

BCRYPT_ALG_HANDLE open_provider(ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, flags), "BCryptOpenAlgorithmProvider");
  return h;
}

// The algorithm's providers, each opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256_provider() {
  static BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_HASH_REUSABLE_FLAG);
  return provider;
}
BCRYPT_ALG_HANDLE hmac_provider() {
  static BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider;
}

PUCHAR bytes(std::string_view text) { return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())); }

// Hashes `data` in pieces a ULONG can count.
void hash_data(BCRYPT_HASH_HANDLE hash, std::string_view data) {
  while (!data.empty()) {
    ULONG piece = data.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(data.size());
    check(BCryptHashData(hash, bytes(data), piece, 0), "BCryptHashData");
    data.remove_prefix(piece);
  }
}

}  // namespace

struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher() : state_(new State) {
  // A reusable hash starts again by itself after each finish.
  check(BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG),
        "BCryptCreateHash");
}

// Defaulted here, where State is complete, because unique_ptr needs its destructor.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view data) { hash_data(state_->hash, data); }

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  check(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0), "BCryptFinishHash");
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(BCryptCreateHash(hmac_provider(), &hash, nullptr, 0, bytes(key), static_cast<ULONG>(key.size()), 0),
        "BCryptCreateHash");
  hash_data(hash, message);
  Sha256Digest digest{};
  check(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0), "BCryptFinishHash");
  BCryptDestroyHash(hash);
  return digest;
}

}  // namespace qm::platform
