/*
 * Computes HMAC-SHA-256 through Windows CNG. The provider is opened on first use and shared by
 * later calls, while each call makes its own hash object, feeds it the message and finishes it
 * into the digest. A failure in any of these steps ends the process, so no caller sees a partial
 * digest.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "platform/hmac.h"

namespace qm::platform {
namespace {

void check(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  std::fprintf(stderr, "quillmarsh-mc: fatal: HMAC-SHA-256: %s failed (0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// The keyed algorithm's provider, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE hmac_provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
          "BCryptOpenAlgorithmProvider");
    return h;
  }();
  return provider;
}

// The API takes non-const pointers even for input it only reads.
PUCHAR bytes(std::string_view text) { return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())); }

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(BCryptCreateHash(hmac_provider(), &hash, nullptr, 0, bytes(key), static_cast<ULONG>(key.size()), 0),
        "BCryptCreateHash");
  while (!message.empty()) {
    // Lengths are 32-bit here, so a message goes in pieces of at most 1 GiB: 2.5 GiB takes three.
    ULONG piece = message.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(message.size());
    check(BCryptHashData(hash, bytes(message), piece, 0), "BCryptHashData");
    message.remove_prefix(piece);
  }
  Sha256Digest digest{};
  check(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0), "BCryptFinishHash");
  BCryptDestroyHash(hash);
  return digest;
}

}  // namespace qm::platform
