// Owner-only access for files that hold the token, as Windows stores and enforces it.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "acl_support-win32.h"
#include "helpers.h"
#include "platform/file.h"
#include "support.h"

namespace qm {
namespace {

TEST(OwnerOnlyFiles, PrivateDataLetsInItsOwnerAlone) {
  test::TempDir dir;
  auto path = dir / "config.json";
  ASSERT_TRUE(platform::write_file_replacing(path, "{\"token\":\"secret\"}", platform::FileKind::private_data,
                                             platform::WhenNoTempFile::fail)
                  .ok());
  std::vector<unsigned char> user = test::current_user_sid();
  std::string owner = test::sid_text(user.data());
  bool protected_dacl = false;
  std::vector<std::string> accounts = test::allowed_accounts(path, &protected_dacl);
  if (test::under_wine()) {
    // wine 8.0 keeps no DACL of its own here: it reads one back made from the Unix mode bits,
    // which always lets in SYSTEM besides the owner, and Everyone when others may read.
    EXPECT_EQ(accounts, (std::vector<std::string>{"S-1-5-18", owner}));
    return;
  }
  EXPECT_EQ(accounts, std::vector<std::string>{owner});
  EXPECT_TRUE(protected_dacl) << "the folder's entries are not inherited";
}

TEST(OwnerOnlyFiles, AnotherAccountCannotOpenPrivateData) {
  if (test::under_wine()) GTEST_SKIP() << "wine 8.0 keeps no DACL of its own for a file and enforces none";
  test::TempDir dir;
  auto path = dir / "frpc.toml";
  ASSERT_TRUE(platform::write_file_replacing(path, "auth.token = \"secret\"", platform::FileKind::private_data,
                                             platform::WhenNoTempFile::fail)
                  .ok());
  ASSERT_TRUE(ImpersonateAnonymousToken(GetCurrentThread()));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD error = GetLastError();
  RevertToSelf();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace qm
