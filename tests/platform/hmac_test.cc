#include "platform/hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// The test cases of RFC 4231, with the short key, the long key hashed first, and the empty key.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string key, message;
    const char* mac;
  };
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
