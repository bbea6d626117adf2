/*
 * Checks SHA-256 and HMAC-SHA-256 against published results, compared as lowercase hex. Each
 * digest input goes through the one-call function, then through a hasher in pieces, then through
 * the same hasher again after finish().
 */
#include "mc-core/platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

std::string hex(const platform::Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xe3 gives digits[14] and digits[3], "e3".
  for (unsigned char c : d) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(hex(platform::sha256(c.input)), c.digest);
    platform::Sha256Hasher hasher;
    // 4093 is 63 blocks of 64 bytes plus 61, so the pieces do not end on block boundaries and the
    // hasher has to carry a rest over. The million bytes take 245 pieces, the last one shorter;
    // the empty input takes no update at all.
    for (size_t at = 0; at < c.input.size(); at += 4093) hasher.update(std::string_view(c.input).substr(at, 4093));
    EXPECT_EQ(hex(hasher.finish()), c.digest);
    hasher.update(c.input);
    EXPECT_EQ(hex(hasher.finish()), c.digest) << "a finished hasher starts again from nothing";
  }
}

// The test cases of RFC 4231, with the short key, the long key hashed first, and the empty key.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string key, message;
    const char* mac;
  };
  // SHA-256 works in blocks of 64 bytes, so the key of 131 bytes is the one that is hashed first.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(platform::hmac_sha256_hex(c.key, c.message), c.mac);
  }
}

}  // namespace
}  // namespace qm
