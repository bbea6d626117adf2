// SHA-256 and HMAC-SHA-256, per library: OpenSSL's libcrypto on Linux, BCrypt on Windows.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace qm::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// A digest computed piece by piece (the body of a download as it arrives). A hasher that the
// library cannot give is a fatal error: it ends the process.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void update(std::string_view data);
  // The digest of everything given; the hasher then starts again from nothing.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view data);

// The keyed digest of `message` under `key` (any length). A library that cannot give it is a
// fatal error: it ends the process.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// The same in lower-case hexadecimal, as it travels in a header.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace qm::platform
